// Private to the command layer: argument decoding, the reply helpers and the handlers of
// every command group (one source file per group).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_bridge.hpp"
#include "tavolk/app/app_state.hpp"
#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/export.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/query_library.hpp"
#include "tavolk/core/settings_records.hpp"

namespace tavolk::app::commands {

// A grid of exported cells: rows of texts and nulls.
using ExportGrid = std::vector<std::vector<ExportCell>>;

// The per-type readers of argument values, in argument mode.
json::Read<std::string> decode(json::Source& in, std::string*);
json::Read<bool> decode(json::Source& in, bool*);
json::Read<json::Value> decode(json::Source& in, json::Value*);
json::Read<std::vector<std::string>> decode(json::Source& in, std::vector<std::string>*);
json::Read<ExportGrid> decode(json::Source& in, ExportGrid*);
json::Read<ConnectionConfig> decode(json::Source& in, ConnectionConfig*);
json::Read<HostKey> decode(json::Source& in, HostKey*);
json::Read<SavedQuery> decode(json::Source& in, SavedQuery*);
json::Read<std::vector<Organization>> decode(json::Source& in, std::vector<Organization>*);
json::Read<WebviewState> decode(json::Source& in, WebviewState*);

// The arguments of one call. Each argument is looked up by its key; keys no argument names
// are never examined. A failure is the bridge's text, sent as a plain JSON string.
class Arguments {
 public:
  Arguments(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  std::string_view command() const { return command_; }

  // A required argument: missing gives "command NAME missing required key KEY", a value of
  // the wrong form the reader's message, both inside the "invalid args" frame.
  template <class T>
  std::optional<std::string> required(std::string_view key, T& out) const {
    const json::Value* value = find(key);
    if (value == nullptr) return frame(key, missing_key_message(key));
    return read(key, *value, out);
  }

  // An optional argument: missing or null is absent.
  template <class T>
  std::optional<std::string> optional(std::string_view key, std::optional<T>& out) const {
    const json::Value* value = find(key);
    out.reset();
    if (value == nullptr || value->is_null()) return std::nullopt;
    T read_value{};
    if (auto bad = read(key, *value, read_value)) return bad;
    out = std::move(read_value);
    return std::nullopt;
  }

 private:
  const json::Value* find(std::string_view key) const {
    return args_.is_object() ? args_.as_object().find(key) : nullptr;
  }
  template <class T>
  std::optional<std::string> read(std::string_view key, const json::Value& value, T& out) const {
    json::ValueSource source(value);
    json::Read<T> decoded = decode(source, static_cast<T*>(nullptr));
    if (!decoded) return frame(key, decoded.error().to_string());
    out = std::move(*decoded);
    return std::nullopt;
  }
  std::string missing_key_message(std::string_view key) const;
  std::string frame(std::string_view key, const std::string& message) const;

  std::string_view command_;
  const json::Value& args_;
};

// ---- Replies ------------------------------------------------------------------------------

// A failure of the bridge itself (argument decoding): the text as a JSON string.
CommandOutcome bridge_failure(std::string text);
// A failed command: its CommandError object.
CommandOutcome command_failure(CoreError error);
// The answer that `write` writes (compact), sent as that text: written once, never parsed
// back. The writers of records write whole values, so the text is always one JSON value.
template <class Write>
CommandOutcome written(Write&& write) {
  json::Writer out(json::Style::Compact);
  write(out);
  return CommandOutcome::answer_text(out.take());
}
// Lossy UTF-8 text of a path (invalid bytes as U+FFFD), as the interface reads paths.
std::string path_text(const std::filesystem::path& path);

// ---- Handlers, by group ------------------------------------------------------------------
// Each decodes its arguments, runs on the thread it is called on, and answers exactly once.

// settings_commands.cpp
CommandOutcome initialize_settings(AppState& state, const Arguments& args);
CommandOutcome recover_startup_settings(AppState& state, const Arguments& args);
CommandOutcome rollback_settings_restore(AppState& state, const Arguments& args);
CommandOutcome settings_backup_status(AppState& state, const Arguments& args);
CommandOutcome create_settings_backup(AppState& state, const Arguments& args);
CommandOutcome schedule_settings_restore(AppState& state, const Arguments& args);
CommandOutcome cancel_settings_restore(AppState& state, const Arguments& args);
CommandOutcome settings_backup_path(AppState& state, const Arguments& args);
CommandOutcome confirm_settings_restore(AppState& state, const Arguments& args);

// connection_commands.cpp
CommandOutcome list_connections(AppState& state, const Arguments& args);
CommandOutcome save_connection(AppState& state, const Arguments& args);
CommandOutcome delete_connection(AppState& state, const Arguments& args);
CommandOutcome organize_connections(AppState& state, const Arguments& args);

// session_commands.cpp
CommandOutcome test_connection(AppState& state, const Arguments& args);
CommandOutcome connect(AppState& state, const Arguments& args);
CommandOutcome disconnect(AppState& state, const Arguments& args);
CommandOutcome load_view(AppState& state, const Arguments& args);
CommandOutcome load_series(AppState& state, const Arguments& args);

// console_commands.cpp
CommandOutcome run_console(AppState& state, const Arguments& args);
CommandOutcome cancel_console(AppState& state, const Arguments& args);

// query_commands.cpp
CommandOutcome query_library(AppState& state, const Arguments& args);
CommandOutcome save_query(AppState& state, const Arguments& args);
CommandOutcome delete_query(AppState& state, const Arguments& args);
CommandOutcome clear_query_history(AppState& state, const Arguments& args);
CommandOutcome import_query_history(AppState& state, const Arguments& args);

// export_commands.cpp
CommandOutcome export_results(AppState& state, const Arguments& args);
CommandOutcome export_json(AppState& state, const Arguments& args);

// host_key_commands.cpp
CommandOutcome trust_host_key(AppState& state, const Arguments& args);

// dispatcher.cpp: answered on the calling thread.
CommandOutcome telemetry_status(AppState& state, const Arguments& args);
CommandOutcome set_telemetry_enabled(AppState& state, const Arguments& args);

}  // namespace tavolk::app::commands
