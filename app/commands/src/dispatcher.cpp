/*
 * Maps a command name to its handler through one sorted table and runs it on the thread its lane
 * asks for. An invocation looks the name up, then either runs the handler at once or hands a task
 * to one of the runtime's two pools, and the outcome goes to the caller's reply callback. An
 * unknown name is reported back as false, which the dispatcher turns into a failure reply. The
 * table is constant, so lookups from several threads need no lock; the application state is shared
 * with each queued task.
 */
#include "tavolk/app/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "commands.hpp"

namespace tavolk::app {
namespace {

using Handler = CommandOutcome (*)(AppState&, const commands::Arguments&);

// Where a command runs. Commands that wait on a server (opening a session, a view, a
// console run, which may also wait for its session's turn) run on the blocking pool; the
// others on the quick pool, so that a cancel or a disconnect never waits for a thread
// behind a queue of console runs.
enum class Lane : std::uint8_t { Quick, Server, CallingThread };

// An entry that names no lane runs on the quick pool, so a handler that waits on a server has to
// say so in the table.
struct CommandEntry {
  std::string_view name;
  Handler handler;
  Lane lane = Lane::Quick;
};

// In ascending byte order, for the binary search.
constexpr auto kCommands = std::to_array<CommandEntry>({
    {"cancel_console", commands::cancel_console},
    {"cancel_settings_restore", commands::cancel_settings_restore},
    {"clear_query_history", commands::clear_query_history},
    {"confirm_settings_restore", commands::confirm_settings_restore},
    {"connect", commands::connect, Lane::Server},
    {"create_settings_backup", commands::create_settings_backup},
    {"delete_connection", commands::delete_connection},
    {"delete_query", commands::delete_query},
    {"disconnect", commands::disconnect},
    {"export_json", commands::export_json},
    {"export_results", commands::export_results},
    {"import_query_history", commands::import_query_history},
    {"initialize_settings", commands::initialize_settings},
    {"list_connections", commands::list_connections},
    {"load_series", commands::load_series},
    {"load_view", commands::load_view, Lane::Server},
    {"organize_connections", commands::organize_connections},
    {"query_library", commands::query_library},
    {"recover_startup_settings", commands::recover_startup_settings},
    {"rollback_settings_restore", commands::rollback_settings_restore},
    {"run_console", commands::run_console, Lane::Server},
    {"save_connection", commands::save_connection},
    {"save_query", commands::save_query},
    {"schedule_settings_restore", commands::schedule_settings_restore},
    {"set_telemetry_enabled", commands::set_telemetry_enabled, Lane::CallingThread},
    {"settings_backup_path", commands::settings_backup_path},
    {"settings_backup_status", commands::settings_backup_status},
    {"telemetry_status", commands::telemetry_status, Lane::CallingThread},
    {"test_connection", commands::test_connection, Lane::Server},
    {"trust_host_key", commands::trust_host_key},
});
// The array takes its size from the list, so adding or removing a command stops the build until
// this number is changed too.
static_assert(kCommands.size() == 30);

// Built at compile time from the table, so the list of names cannot drift from the commands that
// can be run.
constexpr auto kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// The search yields the first entry not less than name, which need not be a match: "connec" lands
// on "connect" and the comparison turns it into null. A name after the last entry gives the end,
// which must be tested before it is dereferenced.
const CommandEntry* find_command(std::string_view name) {
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it == kCommands.end() || it->name != name) return nullptr;
  return &*it;
}

// A body that throws (it should not: errors are values) still answers, so the page's call
// never hangs.
CommandOutcome run_entry(const CommandEntry& entry, AppState& state, const json::Value& args) {
  // Building the Arguments is inside the try as well, so an exception thrown there also becomes a
  // failure outcome.
  try {
    return entry.handler(state, commands::Arguments(entry.name, args));
  } catch (const std::exception& error) {
    return commands::command_failure(CoreError::invalid_input("command " + std::string(entry.name) +
                                                              " failed: " + error.what()));
  } catch (...) {
    return commands::command_failure(
        CoreError::invalid_input("command " + std::string(entry.name) + " failed"));
  }
}

}  // namespace

// The span points into an array with static lifetime, so callers may keep it.
std::span<const std::string_view> command_names() {
  return kNames;
}

bool is_command_name(std::string_view name) {
  return find_command(name) != nullptr;
}

std::string unknown_command_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// The result tells whether the command exists, not whether it succeeded. On false, reply has not
// been called and the caller must answer; on true, the answer comes through reply, possibly after
// this function has returned.
bool invoke_handler(const std::shared_ptr<AppState>& state, const std::string& command,
                    json::Value args, CommandReply reply) {
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr) return false;
  // Here reply runs before the function returns, on the caller's own thread.
  if (entry->lane == Lane::CallingThread) {
    reply(run_entry(*entry, *state, args));
    return true;
  }
  // The task owns all it needs, since it may outlive this call: the shared pointer keeps the state
  // alive, args and reply are moved in, and entry points into the static table.
  auto task = [state, entry, args = std::move(args), reply = std::move(reply)]() mutable {
    reply(run_entry(*entry, *state, args));
  };
  if (entry->lane == Lane::Server) {
    state->runtime.spawn_blocking(std::move(task));
  } else {
    state->runtime.spawn_quick(std::move(task));
  }
  return true;
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

// The reply is passed as a copy because it is needed again when the name is unknown; args is not,
// so it can be moved.
void CommandDispatcher::invoke(const std::string& command, json::Value args, CommandReply reply) {
  if (invoke_handler(state_, command, std::move(args), reply)) return;
  reply(commands::bridge_failure(unknown_command_message(command)));
}

namespace commands {

CommandOutcome telemetry_status(AppState& state, const Arguments&) {
  return CommandOutcome::answer(telemetry_status_to_value(state.telemetry.status_snapshot()));
}

// The telemetry pair fails with plain texts, the guard's included.
CommandOutcome set_telemetry_enabled(AppState& state, const Arguments& args) {
  bool enabled = false;
  // A bad argument or a refused guard returns before set_enabled is called, so neither changes the
  // telemetry setting.
  if (auto bad = args.required("enabled", enabled)) return bridge_failure(std::move(*bad));
  if (auto ready = ensure_profile_ready(state); !ready) {
    return bridge_failure(core_error_display(ready.error()));
  }
  auto status = state.telemetry.set_enabled(enabled);
  if (!status) return bridge_failure(std::move(status).error());
  return CommandOutcome::answer(telemetry_status_to_value(*status));
}

}  // namespace commands
}  // namespace tavolk::app
