#include "interim_commands.hpp"

#include <algorithm>
#include <array>

#include "tavolk/core/error.hpp"

namespace tavolk::app {
namespace {

constexpr auto kProgramCommands = std::to_array<std::string_view>({
    "cancel_console",
    "cancel_settings_restore",
    "clear_query_history",
    "confirm_settings_restore",
    "connect",
    "create_settings_backup",
    "delete_connection",
    "delete_query",
    "disconnect",
    "export_json",
    "export_results",
    "import_query_history",
    "initialize_settings",
    "list_connections",
    "load_series",
    "load_view",
    "organize_connections",
    "query_library",
    "recover_startup_settings",
    "rollback_settings_restore",
    "run_console",
    "save_connection",
    "save_query",
    "schedule_settings_restore",
    "set_telemetry_enabled",
    "settings_backup_path",
    "settings_backup_status",
    "telemetry_status",
    "test_connection",
    "trust_host_key",
});
static_assert(kProgramCommands.size() == 30);

json::Value command_error(std::string message) {
  return command_error_to_value(CommandError{std::move(message), std::nullopt});
}

}  // namespace

bool is_program_command(std::string_view name) {
  return std::binary_search(kProgramCommands.begin(), kProgramCommands.end(), name);
}

InterimCommands::InterimCommands(Telemetry telemetry,
                                 std::function<Expected<void, std::string>()> ensure_profile_ready)
    : telemetry_(std::move(telemetry)), ensure_profile_ready_(std::move(ensure_profile_ready)) {}

void InterimCommands::invoke(const std::string& command, json::Value args, CommandReply reply) {
  if (command == "telemetry_status") {
    reply(CommandOutcome::answer(telemetry_status_to_value(telemetry_.status_snapshot())));
    return;
  }
  if (command == "set_telemetry_enabled") {
    const json::Value* enabled = args.is_object() ? args.find("enabled") : nullptr;
    if (enabled == nullptr || !enabled->is_bool()) {
      reply(CommandOutcome::failure(json::Value(
          "invalid args `enabled` for command `set_telemetry_enabled`: expected a boolean")));
      return;
    }
    if (auto ready = ensure_profile_ready_(); !ready) {
      reply(CommandOutcome::failure(json::Value(std::move(ready).error())));
      return;
    }
    auto status = telemetry_.set_enabled(enabled->as_bool());
    reply(status ? CommandOutcome::answer(telemetry_status_to_value(*status))
                 : CommandOutcome::failure(json::Value(std::move(status).error())));
    return;
  }
  if (!is_program_command(command)) {
    reply(CommandOutcome::failure(command_error("Command " + command + " not found")));
    return;
  }
  reply(CommandOutcome::failure(command_error("not available yet")));
}

}  // namespace tavolk::app
