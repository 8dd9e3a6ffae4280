#include "safe_mode.hpp"

#include <pg_query.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::postgres {

namespace {

template <std::size_t N>
constexpr std::array<std::string_view, N> sorted(std::array<std::string_view, N> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Functions whose effect outlasts the rollback. Sorted, for binary search; grouped by why
// each one escapes.
constexpr auto kEscapingFunctions = sorted(std::to_array<std::string_view>(
    {// dblink: runs SQL in another session, which commits on its own.
     "dblink", "dblink_close", "dblink_connect", "dblink_connect_u", "dblink_exec", "dblink_fetch",
     "dblink_open", "dblink_send_query",
     // Signals to other backends.
     "pg_cancel_backend", "pg_terminate_backend",
     // Server configuration and logs.
     "pg_reload_conf", "pg_rotate_logfile", "pg_logfile_rotate",
     // WAL switching, restore points and backups; a standby's promotion and replay.
     "pg_switch_wal", "pg_switch_xlog", "pg_create_restore_point", "pg_backup_start",
     "pg_backup_stop", "pg_start_backup", "pg_stop_backup", "pg_promote", "pg_wal_replay_pause",
     "pg_wal_replay_resume",
     // Replication slots and origins.
     "pg_create_physical_replication_slot", "pg_create_logical_replication_slot",
     "pg_drop_replication_slot", "pg_copy_physical_replication_slot",
     "pg_copy_logical_replication_slot", "pg_replication_slot_advance",
     "pg_logical_slot_get_changes", "pg_logical_slot_get_binary_changes",
     "pg_logical_emit_message", "pg_replication_origin_create", "pg_replication_origin_drop",
     "pg_replication_origin_advance", "pg_replication_origin_session_setup",
     "pg_replication_origin_session_reset", "pg_replication_origin_xact_setup",
     "pg_replication_origin_xact_reset",
     // Statistics resets.
     "pg_stat_reset", "pg_stat_reset_shared", "pg_stat_reset_single_table_counters",
     "pg_stat_reset_single_function_counters", "pg_stat_reset_slru",
     "pg_stat_reset_replication_slot", "pg_stat_reset_subscription_stats",
     "pg_stat_statements_reset",
     // Files on the server (adminpack, pg_prewarm's block list, a background worker) and
     // large objects to and from server files.
     "pg_file_write", "pg_file_rename", "pg_file_unlink", "pg_file_sync", "lo_import", "lo_export",
     "autoprewarm_dump_now", "autoprewarm_start_worker",
     // Pages changed in place, without a transaction (pg_surgery, pg_visibility): the
     // read-only transaction does not stop them.
     "heap_force_kill", "heap_force_freeze", "pg_truncate_visibility_map"}));

// Functions that run SQL which is not part of the statement: a query handed over as text
// (or, for the cursor forms, a cursor's query). The check sees only a string, which any
// expression can build, so every call of these is refused, whatever the text says.
constexpr auto kSqlTextFunctions = sorted(std::to_array<std::string_view>(
    {// PostgreSQL's own: XML of a query's rows, text-search statistics and rewriting.
     "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml",
     "cursor_to_xmlschema", "ts_stat", "ts_rewrite",
     // tablefunc and xml2, which build and run their queries from text arguments.
     "crosstab", "crosstab2", "crosstab3", "crosstab4", "connectby", "xpath_table"}));

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// The parse tree is JSON; a deep expression nests a few levels per operator, and a tree
// deeper than this is refused rather than read half.
constexpr int kParseTreeDepth = 2000;

constexpr std::string_view kUnreadable = "Safe Mode could not check this statement: ";

std::uint32_t character_position(std::string_view statement, std::int64_t byte_location) {
  if (byte_location < 0) return 1;
  std::size_t byte =
      std::min<std::size_t>(static_cast<std::size_t>(byte_location), statement.size());
  return static_cast<std::uint32_t>(character_count(statement.substr(0, byte)) + 1);
}

SqlError refusal(std::string message, std::optional<std::uint32_t> position = std::nullopt) {
  return SqlError{std::move(message), std::nullopt, std::nullopt,
                  std::string("Safe Mode keeps every effect inside a read-only transaction that "
                              "is rolled back. Turn it off in the connection settings to run "
                              "this."),
                  position};
}

// The text of a String node ({"String": {"sval": "pg_terminate_backend"}}).
std::optional<std::string_view> string_node_text(const json::Value& node) {
  if (!node.is_object()) return std::nullopt;
  const json::Value* string = node.as_object().find("String");
  if (string == nullptr || !string->is_object()) return std::nullopt;
  // libpg_query 15 names the field "sval"; older trees said "str".
  for (std::string_view key : {"sval", "str"}) {
    const json::Value* value = string->as_object().find(key);
    if (value != nullptr && value->is_string()) return value->as_string();
  }
  return std::nullopt;
}

// The last part of a FuncCall's name list ("pg_catalog"."pg_terminate_backend").
std::optional<std::string_view> function_name(const json::Object& call) {
  const json::Value* names = call.find("funcname");
  if (names == nullptr || !names->is_array() || names->as_array().empty()) return std::nullopt;
  return string_node_text(names->as_array().back());
}

std::int64_t location_of(const json::Object& node) {
  const json::Value* location = node.find("location");
  if (location == nullptr || !location->is_number()) return -1;
  const json::Number& number = location->as_number();
  if (number.kind() == json::Number::Kind::Unsigned)
    return static_cast<std::int64_t>(std::min<std::uint64_t>(number.as_unsigned(), INT64_MAX));
  if (number.kind() == json::Number::Kind::Signed) return number.as_signed();
  return -1;
}

bool flag(const json::Object& node, std::string_view key) {
  const json::Value* value = node.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// ts_rewrite(query, target, substitute) rewrites with the values given; only its
// two-argument form runs a query, so the three-argument form alone may run.
constexpr std::size_t kTsRewriteWithoutQuery = 3;

// The refusal of a call of `name` with `arguments` arguments, if Safe Mode refuses it.
std::optional<SqlError> refused_call(std::string_view name, std::size_t arguments,
                                     std::optional<std::uint32_t> position) {
  if (listed(kEscapingFunctions, name)) {
    return refusal("Safe Mode does not run " + std::string(name) +
                       "(): its effect would outlast the read-only transaction.",
                   position);
  }
  if (listed(kSqlTextFunctions, name) &&
      !(name == "ts_rewrite" && arguments == kTsRewriteWithoutQuery)) {
    return refusal("Safe Mode does not run " + std::string(name) +
                       "(): it runs SQL that is not part of the statement, which Safe Mode "
                       "cannot check.",
                   position);
  }
  return std::nullopt;
}

std::size_t argument_count(const json::Object& call) {
  const json::Value* args = call.find("args");
  return args != nullptr && args->is_array() ? args->as_array().size() : 0;
}

// Looks at one node of the tree by its type name; the walk visits every node.
std::optional<SqlError> check_node(std::string_view type, const json::Object& node,
                                   std::string_view statement) {
  if (type == "FuncCall") {
    std::optional<std::string_view> name = function_name(node);
    if (!name) return refusal(std::string(kUnreadable) + "a function call without a name");
    return refused_call(*name, argument_count(node),
                        character_position(statement, location_of(node)));
  }
  if (type == "A_Indirection") {
    // "(expr).name" is a field of a composite value, or else a call of the function name
    // with expr as its one argument: "(4242).pg_terminate_backend" ends that backend.
    const json::Value* steps = node.find("indirection");
    if (steps == nullptr || !steps->is_array()) return std::nullopt;
    for (const json::Value& step : steps->as_array()) {
      std::optional<std::string_view> name = string_node_text(step);
      if (!name) continue;
      if (auto refused = refused_call(*name, 1, std::nullopt)) return refused;
    }
  } else if (type == "CopyStmt") {
    if (node.contains("filename") || flag(node, "is_program")) {
      return refusal(
          "Safe Mode does not run COPY to or from a file or program on the server; COPY ... TO "
          "STDOUT shows the rows here.");
    }
  } else if (type == "DoStmt") {
    return refusal(
        "Safe Mode does not run DO blocks: their statements cannot be checked before "
        "they run.");
  } else if (type == "LoadStmt") {
    return refusal(
        "Safe Mode does not run LOAD: the library would stay loaded after the read-only "
        "transaction.");
  }
  return std::nullopt;
}

std::optional<SqlError> check_tree(const json::Value& tree, std::string_view statement) {
  // Explicit stack: the tree may be deep.
  std::vector<const json::Value*> pending{&tree};
  while (!pending.empty()) {
    const json::Value* value = pending.back();
    pending.pop_back();
    if (value->is_array()) {
      for (const json::Value& item : value->as_array()) pending.push_back(&item);
    } else if (value->is_object()) {
      for (const json::Member& member : value->as_object()) {
        if (member.second.is_object()) {
          if (auto refused = check_node(member.first, member.second.as_object(), statement))
            return refused;
        }
        pending.push_back(&member.second);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool safe_mode_refuses_function(std::string_view name) {
  return listed(kEscapingFunctions, name) || listed(kSqlTextFunctions, name);
}

std::optional<SqlError> safe_mode_check(std::string_view statement) {
  std::string text(statement);
  // The parser reads a C string: a NUL would hide the rest of the text from the check.
  if (text.find('\0') != std::string::npos)
    return refusal(std::string(kUnreadable) + "it contains a NUL character");
  PgQueryParseResult parsed = pg_query_parse(text.c_str());
  struct Free {
    PgQueryParseResult& result;
    ~Free() { pg_query_free_parse_result(result); }
  } free_parsed{parsed};
  if (parsed.error != nullptr) {
    std::optional<std::uint32_t> position;
    if (parsed.error->cursorpos > 0) position = static_cast<std::uint32_t>(parsed.error->cursorpos);
    return refusal(std::string(kUnreadable) +
                       (parsed.error->message != nullptr ? parsed.error->message : "parse error"),
                   position);
  }
  if (parsed.parse_tree == nullptr) return refusal(std::string(kUnreadable) + "no parse tree");
  auto tree = json::parse(parsed.parse_tree, kParseTreeDepth);
  if (!tree) return refusal(std::string(kUnreadable) + "the statement is nested too deeply");
  return check_tree(*tree, statement);
}

}  // namespace tavolk::postgres
