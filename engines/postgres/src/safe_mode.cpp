#include "safe_mode.hpp"

#include <pg_query.h>
#include <pthread.h>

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
     "pg_logical_slot_get_changes", "pg_logical_slot_get_binary_changes", "pg_logical_emit_message",
     "pg_replication_origin_create", "pg_replication_origin_drop", "pg_replication_origin_advance",
     "pg_replication_origin_session_setup", "pg_replication_origin_session_reset",
     "pg_replication_origin_xact_setup", "pg_replication_origin_xact_reset",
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
     "heap_force_kill", "heap_force_freeze", "pg_truncate_visibility_map",
     // A transaction id given to the read-only transaction, which the rollback does not give
     // back: the server marks these STABLE, so the catalogue does not list them.
     "txid_current", "pg_current_xact_id"}));

// Functions that run SQL which is not part of the statement: a query handed over as text
// (or, for the cursor forms, a cursor's query). The check sees only a string, which any
// expression can build, so every call of these is refused, whatever the text says.
constexpr auto kSqlTextFunctions = sorted(std::to_array<std::string_view>(
    {// PostgreSQL's own: XML of a query's rows, text-search statistics and rewriting.
     "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml",
     "cursor_to_xmlschema", "ts_stat", "ts_rewrite",
     // tablefunc and xml2, which build and run their queries from text arguments.
     "crosstab", "crosstab2", "crosstab3", "crosstab4", "connectby", "xpath_table",
     // The XML of a table's, a schema's or the database's rows: each reads relations named
     // by a value, not by the statement, and a view among them runs its definition.
     "table_to_xml", "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xml_and_xmlschema",
     "database_to_xml", "database_to_xml_and_xmlschema"}));

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// The parse tree is JSON; a deep expression nests a few levels per operator, and a tree
// deeper than this is refused rather than read half.
constexpr int kParseTreeDepth = 2000;

constexpr std::string_view kUnreadable = "Safe Mode could not check this statement: ";
constexpr std::string_view kSyntaxErrorCode = "42601";  // the server's code for several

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

// The last String of a name list ("pg_catalog"."pg_terminate_backend", OPERATOR(s.+)).
std::optional<std::string_view> last_name(const json::Object& node, std::string_view key) {
  const json::Value* names = node.find(key);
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

std::optional<std::string_view> text_field(const json::Object& node, std::string_view key) {
  const json::Value* value = node.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// ts_rewrite(query, target, substitute) rewrites with the values given; only its
// two-argument form runs a query, so the three-argument form alone may run.
constexpr std::size_t kTsRewriteWithoutQuery = 3;

constexpr std::string_view kOwnFunctionNote =
    " A function of your own counts as volatile unless it is declared otherwise: one that only "
    "reads can be marked STABLE (ALTER FUNCTION ... STABLE).";

// The refusal of a call of `name` with `arguments` arguments, if Safe Mode refuses it.
std::optional<SqlError> refused_call(std::string_view name, std::size_t arguments,
                                     std::optional<std::uint32_t> position,
                                     const VolatileCatalogue& catalogue) {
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
  if (listed(catalogue.functions, name)) {
    return refusal("Safe Mode does not run " + std::string(name) +
                       "(): the server marks it volatile, so it may change data or the server "
                       "beyond the read-only transaction." +
                       std::string(kOwnFunctionNote),
                   position);
  }
  if (listed(catalogue.callers, name)) {
    return refusal("Safe Mode does not run " + std::string(name) +
                       "(): it is marked STABLE or IMMUTABLE, but its body names a function or "
                       "view that may change data or the server beyond the read-only "
                       "transaction.",
                   position);
  }
  if (listed(catalogue.types, name)) {
    // f(x) is also a cast of x to the type f.
    return refusal("Safe Mode does not run a conversion to " + std::string(name) +
                       ": the server marks the function behind it volatile." +
                       std::string(kOwnFunctionNote),
                   position);
  }
  return std::nullopt;
}

std::optional<SqlError> refused_operator(std::string_view name,
                                         std::optional<std::uint32_t> position,
                                         const VolatileCatalogue& catalogue) {
  if (!listed(catalogue.operators, name)) return std::nullopt;
  return refusal("Safe Mode does not run the operator " + std::string(name) +
                     ": the server marks a function behind it volatile." +
                     std::string(kOwnFunctionNote),
                 position);
}

std::size_t argument_count(const json::Object& call) {
  const json::Value* args = call.find("args");
  return args != nullptr && args->is_array() ? args->as_array().size() : 0;
}

// Looks at one node of the tree by its type name; the walk visits every node.
std::optional<SqlError> check_node(std::string_view type, const json::Object& node,
                                   std::string_view statement, const VolatileCatalogue& catalogue) {
  auto position = [&] { return character_position(statement, location_of(node)); };
  if (type == "FuncCall") {
    std::optional<std::string_view> name = last_name(node, "funcname");
    if (!name) return refusal(std::string(kUnreadable) + "a function call without a name");
    return refused_call(*name, argument_count(node), position(), catalogue);
  }
  if (type == "ColumnRef") {
    // "rel.f" is the column f of rel, or else the call f(rel): with a function in FROM that
    // returns a scalar, rel is that value.
    const json::Value* fields = node.find("fields");
    if (fields == nullptr || !fields->is_array() || fields->as_array().size() < 2)
      return std::nullopt;
    std::optional<std::string_view> name = string_node_text(fields->as_array().back());
    if (!name) return std::nullopt;  // rel.*
    return refused_call(*name, 1, position(), catalogue);
  }
  if (type == "A_Indirection") {
    // "(expr).name" is a field of a composite value, or else a call of the function name
    // with expr as its one argument: "(4242).pg_terminate_backend" ends that backend.
    const json::Value* steps = node.find("indirection");
    if (steps == nullptr || !steps->is_array()) return std::nullopt;
    for (const json::Value& step : steps->as_array()) {
      std::optional<std::string_view> name = string_node_text(step);
      if (!name) continue;
      if (auto refused = refused_call(*name, 1, std::nullopt, catalogue)) return refused;
    }
    return std::nullopt;
  }
  if (type == "A_Expr") {
    std::optional<std::string_view> kind = text_field(node, "kind");
    if (kind && (kind->starts_with("AEXPR_BETWEEN") || kind->starts_with("AEXPR_NOT_BETWEEN"))) {
      // BETWEEN is written as a word and runs the ordering operators.
      for (std::string_view op : {"<", "<=", ">", ">="})
        if (auto refused = refused_operator(op, position(), catalogue)) return refused;
      return std::nullopt;
    }
    if (std::optional<std::string_view> name = last_name(node, "name"))
      return refused_operator(*name, position(), catalogue);
    return std::nullopt;
  }
  if (type == "SubLink") {
    if (std::optional<std::string_view> name = last_name(node, "operName"))
      return refused_operator(*name, position(), catalogue);
    // "x IN (SELECT ...)" compares with = though it does not say so.
    if (text_field(node, "subLinkType") == std::optional<std::string_view>("ANY_SUBLINK"))
      return refused_operator("=", position(), catalogue);
    return std::nullopt;
  }
  // CASE x WHEN y, JOIN ... USING and NATURAL JOIN compare with the operator named =.
  if ((type == "CaseExpr" && node.contains("arg")) ||
      (type == "JoinExpr" && (node.contains("usingClause") || flag(node, "isNatural"))))
    return refused_operator("=", std::nullopt, catalogue);
  if (type == "SortBy") {
    if (std::optional<std::string_view> name = last_name(node, "useOp"))
      return refused_operator(*name, position(), catalogue);
    return std::nullopt;
  }
  if (type == "TypeName" || type == "typeName") {
    // A type named anywhere: a cast or typed literal, and also the columns of XMLTABLE and
    // of a column definition list, whose values go through the type's input and its
    // domain's checks.
    std::optional<std::string_view> name = last_name(node, "names");
    if (name && listed(catalogue.types, *name))
      return refused_call(*name, 1, position(), catalogue);
    return std::nullopt;
  }
  if (type == "RangeVar" || type == "relation") {
    // A table named in FROM, or as the target of a write or COPY, with a column of such a
    // type: a literal compared with an array of it is converted while the server reads the
    // statement, and a row of the table is converted by json_populate_record(t, ...) or
    // hstore's #=, where no type is named.
    std::optional<std::string_view> name = text_field(node, "relname");
    if (name && listed(catalogue.definitions, *name)) {
      return refusal("Safe Mode does not run statements on " + std::string(*name) +
                         ": reading it runs what the statement does not show: a call of a "
                         "function that may change data or the server, by a view or by an "
                         "index, default, check, statistics or rule of a table (the server "
                         "computes these while it plans the statement), or a foreign table's "
                         "program on the server.",
                     position());
    }
    if (name && listed(catalogue.relations, *name)) {
      return refusal("Safe Mode does not run statements on " + std::string(*name) +
                         ": a column of it has a type whose conversion runs a function the "
                         "server marks volatile, and a statement on the table can convert "
                         "values to that type without naming it.",
                     position());
    }
    return std::nullopt;
  }
  if (type == "RangeTableSample") {
    // TABLESAMPLE names the function that samples.
    if (std::optional<std::string_view> name = last_name(node, "method"))
      return refused_call(*name, 0, position(), catalogue);
    return std::nullopt;
  }
  if (type == "intoClause") {
    // The server takes the INTO of a UNION's first branch as the whole statement's.
    return refusal("Safe Mode does not run SELECT ... INTO: it creates a table.");
  }
  if (type == "CopyStmt") {
    if (node.contains("filename") || flag(node, "is_program")) {
      return refusal(
          "Safe Mode does not run COPY to or from a file or program on the server; COPY ... TO "
          "STDOUT shows the rows here.");
    }
  }
  return std::nullopt;
}

std::optional<SqlError> check_tree(const json::Value& tree, std::string_view statement,
                                   const VolatileCatalogue& catalogue) {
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
          if (auto refused =
                  check_node(member.first, member.second.as_object(), statement, catalogue))
            return refused;
        }
        pending.push_back(&member.second);
      }
    }
  }
  return std::nullopt;
}

// The one node of a {"Kind": {...}} wrapper.
std::optional<std::pair<std::string_view, const json::Object*>> wrapped_node(
    const json::Value* value) {
  if (value == nullptr || !value->is_object() || value->as_object().size() != 1)
    return std::nullopt;
  const json::Member& member = *value->as_object().begin();
  if (!member.second.is_object()) return std::nullopt;
  return std::pair<std::string_view, const json::Object*>(member.first, &member.second.as_object());
}

// The statements that stay inside the read-only transaction: queries, and the writes that
// the transaction refuses (25006).
bool stays_in_transaction(std::string_view kind) {
  return kind == "SelectStmt" || kind == "InsertStmt" || kind == "UpdateStmt" ||
         kind == "DeleteStmt" || kind == "MergeStmt";
}

// What a statement of another kind would leave behind, for its refusal.
struct KindReason {
  std::string_view kind;
  std::string_view name;
  std::string_view reason;
};
constexpr KindReason kKindReasons[] = {
    {"VacuumStmt", "VACUUM",
     "it changes tables, their statistics and visibility maps outside "
     "any transaction"},
    {"ReindexStmt", "REINDEX", "it rebuilds indexes, which the rollback does not undo"},
    {"ClusterStmt", "CLUSTER", "it rewrites tables"},
    {"CheckPointStmt", "CHECKPOINT", "it writes every changed page to disk at once"},
    {"PrepareStmt", "PREPARE", "the prepared statement would stay on the console connection"},
    {"ExecuteStmt", "EXECUTE", "Safe Mode cannot see the statement it runs"},
    {"DeallocateStmt", "DEALLOCATE", "it changes the console connection's prepared statements"},
    {"LoadStmt", "LOAD", "the library would stay loaded after the read-only transaction"},
    {"DoStmt", "DO blocks", "their statements cannot be checked before they run"},
    {"CallStmt", "CALL", "a procedure runs statements Safe Mode cannot see"},
    {"TransactionStmt", "transaction statements",
     "each run is one read-only transaction of its own, which Safe Mode ends"},
    {"VariableSetStmt", "SET", "settings are the console connection's own"},
    {"DiscardStmt", "DISCARD", "settings are the console connection's own"},
    {"ListenStmt", "LISTEN", "it changes what the console connection listens to"},
    {"UnlistenStmt", "UNLISTEN", "it changes what the console connection listens to"},
    {"NotifyStmt", "NOTIFY", "it signals other sessions"},
    {"LockStmt", "LOCK", "Safe Mode takes no locks beyond what reading takes"},
    {"DeclareCursorStmt", "DECLARE", "a cursor would outlive the statement"},
    {"FetchStmt", "FETCH or MOVE", "a run has no cursor to read"},
    {"ClosePortalStmt", "CLOSE", "a run has no cursor to close"},
    {"AlterSystemStmt", "ALTER SYSTEM", "it writes the server's configuration file"},
};

std::optional<SqlError> refused_kind(std::string_view kind, const json::Object& node) {
  if (stays_in_transaction(kind)) {
    if (kind == "SelectStmt" && node.contains("intoClause"))
      return refusal("Safe Mode does not run SELECT ... INTO: it creates a table.");
    return std::nullopt;
  }
  if (kind == "VariableShowStmt") return std::nullopt;
  if (kind == "CopyStmt") return std::nullopt;  // its target is checked with the tree
  if (kind == "ExplainStmt") {
    auto inner = wrapped_node(node.find("query"));
    if (!inner) return refusal(std::string(kUnreadable) + "EXPLAIN without a statement");
    if (auto refused = refused_kind(inner->first, *inner->second)) return refused;
    return std::nullopt;
  }
  std::string_view name = "this kind of statement";
  std::string_view reason = "it may change what outlasts the rollback";
  for (const KindReason& known : kKindReasons) {
    if (known.kind == kind) {
      name = known.name;
      reason = known.reason;
    }
  }
  if (kind == "VacuumStmt" && !flag(node, "is_vacuumcmd")) {
    name = "ANALYZE";
    reason = "the statistics it gathers are kept whatever the transaction does";
  }
  return refusal("Safe Mode does not run " + std::string(name) + ": " + std::string(reason) +
                 ". Safe Mode runs queries, EXPLAIN, SHOW and COPY ... TO STDOUT, and passes "
                 "INSERT, UPDATE, DELETE and MERGE to the read-only transaction, which refuses "
                 "them.");
}

std::optional<SqlError> check_statement_kinds(const json::Value& tree) {
  const json::Value* statements = tree.is_object() ? tree.as_object().find("stmts") : nullptr;
  if (statements == nullptr || !statements->is_array()) return std::nullopt;  // empty input
  // The console runs the check before the server parses anything (analysing a statement
  // already converts its literals, and a domain's check runs there), so several statements
  // get their message here; the grammar is the server's, so the server counts alike.
  if (statements->as_array().size() > 1)
    return SqlError{std::string(kSafeModeMessage), std::string(kSyntaxErrorCode), std::nullopt,
                    std::nullopt, std::nullopt};
  for (const json::Value& raw : statements->as_array()) {
    if (!raw.is_object()) continue;
    auto statement = wrapped_node(raw.as_object().find("stmt"));
    if (!statement) return refusal(std::string(kUnreadable) + "a statement of no known kind");
    if (auto refused = refused_kind(statement->first, *statement->second)) return refused;
  }
  return std::nullopt;
}

}  // namespace

bool safe_mode_refuses_function(std::string_view name) {
  return listed(kEscapingFunctions, name) || listed(kSqlTextFunctions, name);
}

void VolatileCatalogue::sort() {
  for (std::vector<std::string>* names :
       {&functions, &operators, &types, &relations, &callers, &definitions}) {
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
}

// Each of these reads or waits and leaves nothing behind once the statement ends.
const std::vector<std::string_view> kHarmlessVolatileFunctions = {
    // A value from the session's random generator, or a new random UUID.
    "random", "gen_random_uuid",
    // The clock as it is now, not as the transaction started.
    "clock_timestamp", "timeofday",
    // A wait, which the console's statement timeout bounds.
    "pg_sleep", "pg_sleep_for", "pg_sleep_until",
    // The WAL position and the replication state, read.
    "pg_current_wal_lsn", "pg_current_wal_insert_lsn", "pg_current_wal_flush_lsn",
    "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn", "pg_last_xact_replay_timestamp",
    "pg_is_in_recovery", "pg_is_wal_replay_paused", "pg_get_wal_replay_pause_state",
    // Sizes of files on disk, read.
    "pg_database_size", "pg_relation_size", "pg_table_size", "pg_indexes_size",
    "pg_total_relation_size", "pg_tablespace_size",
    // Who blocks whom, read from the lock table.
    "pg_blocking_pids", "pg_safe_snapshot_blocking_pids",
    // The TABLESAMPLE methods: which pages or rows a scan reads.
    "system", "bernoulli"};

// v: the volatile functions (less the harmless), those Safe Mode refuses by name, and the
// aggregates built on one. t: the types whose input function or a cast into them is one of
// v, the domains whose check calls one (the catalogue records no dependency on a built-in
// function, so the check's stored tree is read for function ids), and every type built on
// one of these (a domain over it, its array, a range of it, a row type with a column of
// it), since a value converted to those is converted to it too. x: what runs v unseen,
// reached along e from v and t, the foreign tables with a program option (file_fdw runs
// it on every read) and the views converting to one of t: a function of the user's in SQL
// or PL/pgSQL, not marked volatile, whose body names a function, relation or type of x,
// holds the name of an operator whose function is of x (anywhere: an operator needs no
// spaces around it; only the operators whose function may be of x are looked for, as a C or
// internal one not marked volatile never is, which leaves out nearly all), or runs a
// statement built as text (EXECUTE: the words of its calls are not in the body), or names
// something by a U&"..." identifier (its escapes are not undone here); a function not
// marked volatile in a language whose body cannot be read here (PL/Perl, PL/Python, ...; C
// and internal functions are the server's and extensions'), and a
// view (outside pg_catalog, information_schema and extensions, whose
// monitoring views call volatile functions that only read) whose stored query calls a
// function of x, directly or through an operator, aggregate or window function, or reads a
// relation of x; an aggregate with a support function of x; the parent of a partition or
// child table of x, whose reading reads it; a table whose row security policy calls or
// reads one of x; a table whose index expression or predicate, column default, check
// constraint, statistics expression or rule on a write calls one of x not marked volatile
// (directly or through an operator): the planner computes such a call with constant
// arguments itself while it plans a statement on the table, before the executor's
// read-only check (a volatile one it leaves to the executor, so nextval, in every serial
// column's default, does not count). A body is read as the server's lexer reads names: a
// word starts with a letter, _ or a character beyond ASCII and goes on with those, digits
// and $; a double-quoted name is found as it is written ("" for each "), wherever the body
// holds it, since a quote in a string or comment would throw a reading of quotes in pairs
// out of step; a name of 60 bytes or more may be the cut of a longer one in the body, so
// it is found as a prefix. Names are compared without case, and finding too much only
// refuses more. e is materialized: the recursive step would otherwise compute it again in
// each round.
const std::string_view kVolatileCatalogueQuery =
    "WITH RECURSIVE v0 AS (SELECT oid, proname FROM pg_catalog.pg_proc WHERE (provolatile = "
    "'v' AND NOT (pronamespace = 'pg_catalog'::pg_catalog.regnamespace AND proname = ANY "
    "($1::text[]))) OR proname = ANY ($2::text[])), v AS (SELECT oid, proname FROM v0 UNION "
    "SELECT p.oid, p.proname FROM pg_catalog.pg_aggregate a JOIN pg_catalog.pg_proc p ON "
    "p.oid = a.aggfnoid JOIN v0 ON v0.oid IN (a.aggtransfn, a.aggfinalfn, a.aggcombinefn, "
    "a.aggserialfn, a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn)), t(oid) "
    "AS (SELECT t.oid FROM pg_catalog.pg_type t JOIN v ON v.oid = t.typinput UNION SELECT "
    "c.casttarget FROM pg_catalog.pg_cast c JOIN v ON v.oid = c.castfunc UNION SELECT "
    "c.contypid FROM pg_catalog.pg_constraint c CROSS JOIN LATERAL "
    "pg_catalog.regexp_matches(c.conbin::pg_catalog.text, ':(?:funcid|opfuncid) ([0-9]+)', "
    "'g') m(f) JOIN v ON v.oid = m.f[1]::pg_catalog.oid WHERE c.contypid <> 0 UNION SELECT "
    "u.oid FROM pg_catalog.pg_type u JOIN t ON t.oid IN (u.typbasetype, u.typelem) OR EXISTS "
    "(SELECT FROM pg_catalog.pg_range r WHERE u.oid IN (r.rngtypid, r.rngmultitypid) AND "
    "r.rngsubtype = t.oid) OR EXISTS (SELECT FROM pg_catalog.pg_attribute a WHERE a.attrelid "
    "= u.typrelid AND a.atttypid = t.oid AND a.attnum > 0 AND NOT a.attisdropped)), b AS (SELECT "
    "p.oid, pg_catalog.lower(p.prosrc || ' ' || "
    "coalesce(pg_catalog.pg_get_function_sqlbody(p.oid), '')) AS body "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_language l ON l.oid = p.prolang WHERE "
    "l.lanname IN ('sql', 'plpgsql') AND p.provolatile <> 'v'), w AS (SELECT DISTINCT b.oid, "
    "m.f[1] AS word FROM b CROSS JOIN LATERAL pg_catalog.regexp_matches(b.body, "
    "'(?:[a-z_]|[^\\x01-\\x7f])(?:[a-z0-9_$]|[^\\x01-\\x7f])*', 'g') m(f)), q AS MATERIALIZED "
    "(SELECT oid, body FROM b WHERE pg_catalog.strpos(body, '\"') > 0), n0(class, oid, name) AS "
    "(SELECT 'p', oid, proname FROM pg_catalog.pg_proc UNION ALL SELECT 'c', oid, relname FROM "
    "pg_catalog.pg_class UNION ALL SELECT 't', oid, typname FROM pg_catalog.pg_type JOIN t USING "
    "(oid)), n AS MATERIALIZED (SELECT class, oid, "
    "pg_catalog.lower(name::pg_catalog.text) AS word, '\"' || "
    "pg_catalog.lower(pg_catalog.replace(name::pg_catalog.text, '\"', '\"\"')) || '\"' AS quoted "
    "FROM n0), refs AS (SELECT DISTINCT r.ev_class, m.f[1] AS kind, m.f[2]::pg_catalog.oid AS id "
    "FROM pg_catalog.pg_rewrite r JOIN pg_catalog.pg_class c ON c.oid = r.ev_class CROSS JOIN "
    "LATERAL pg_catalog.regexp_matches(r.ev_action::pg_catalog.text, "
    "':(funcid|opfuncid|aggfnoid|winfnoid|resulttype|relid) ([0-9]+)', 'g') m(f) WHERE r.ev_type = "
    "'1' AND c.relnamespace NOT IN ('pg_catalog'::pg_catalog.regnamespace, "
    "'information_schema'::pg_catalog.regnamespace) AND NOT EXISTS (SELECT FROM "
    "pg_catalog.pg_depend e WHERE e.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND "
    "e.objid = c.oid AND e.deptype = 'e')), stored(relid, expr) AS (SELECT indrelid, "
    "indexprs::pg_catalog.text FROM pg_catalog.pg_index UNION ALL SELECT indrelid, "
    "indpred::pg_catalog.text FROM pg_catalog.pg_index UNION ALL SELECT adrelid, "
    "adbin::pg_catalog.text FROM pg_catalog.pg_attrdef UNION ALL SELECT conrelid, "
    "conbin::pg_catalog.text FROM pg_catalog.pg_constraint WHERE conrelid <> 0 UNION ALL SELECT "
    "stxrelid, stxexprs::pg_catalog.text FROM pg_catalog.pg_statistic_ext UNION ALL SELECT "
    "ev_class, ev_action::pg_catalog.text || ' ' || ev_qual::pg_catalog.text FROM "
    "pg_catalog.pg_rewrite WHERE ev_type <> '1'), e(source, from_oid, target, to_oid) AS "
    "MATERIALIZED (SELECT n.class, n.oid, 'p', w.oid FROM w JOIN n USING (word) UNION SELECT "
    "n.class, n.oid, 'p', q.oid FROM q JOIN n ON pg_catalog.strpos(q.body, n.quoted) > 0 UNION "
    "SELECT n.class, n.oid, 'p', b.oid FROM b JOIN n ON pg_catalog.octet_length(n.quoted) >= 62 "
    "AND pg_catalog.strpos(b.body, pg_catalog.btrim(n.quoted, '\"')) > 0 UNION SELECT 'p', "
    "o.oprcode, 'p', b.oid FROM b JOIN (SELECT o.oprname, o.oprcode FROM pg_catalog.pg_operator "
    "o JOIN pg_catalog.pg_proc p ON p.oid = o.oprcode JOIN pg_catalog.pg_language l ON l.oid = "
    "p.prolang WHERE p.provolatile = 'v' OR l.lanname NOT IN ('c', 'internal') OR p.proname = "
    "ANY ($2::text[])) o ON pg_catalog.strpos(b.body, o.oprname::pg_catalog.text) > 0 UNION "
    "SELECT CASE WHEN kind = 'relid' THEN 'c' ELSE 'p' END, id, 'c', ev_class FROM refs WHERE kind "
    "<> 'resulttype' "
    "UNION SELECT 'c', inhrelid, 'c', inhparent FROM pg_catalog.pg_inherits UNION SELECT 'p', f.f, "
    "'p', a.aggfnoid FROM pg_catalog.pg_aggregate a CROSS JOIN LATERAL "
    "pg_catalog.unnest(ARRAY[a.aggtransfn, a.aggfinalfn, a.aggcombinefn, a.aggserialfn, "
    "a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn]::pg_catalog.oid[]) f(f) "
    "UNION SELECT CASE WHEN m.f[1] = 'relid' THEN 'c' ELSE 'p' END, m.f[2]::pg_catalog.oid, 'c', "
    "p.polrelid FROM pg_catalog.pg_policy p CROSS JOIN LATERAL "
    "pg_catalog.regexp_matches(p.polqual::pg_catalog.text, "
    "':(funcid|opfuncid|aggfnoid|winfnoid|relid) ([0-9]+)', 'g') m(f) UNION SELECT 'p', p.oid, "
    "'c', s.relid FROM stored s CROSS JOIN LATERAL pg_catalog.regexp_matches(s.expr, "
    "':(?:funcid|opfuncid) ([0-9]+)', 'g') m(f) JOIN pg_catalog.pg_proc p ON p.oid = "
    "m.f[1]::pg_catalog.oid WHERE p.provolatile <> 'v'), x(class, oid) AS (SELECT 'p', oid FROM v "
    "UNION SELECT 't', oid FROM t "
    "UNION SELECT 'c', ftrelid FROM pg_catalog.pg_foreign_table WHERE EXISTS (SELECT FROM "
    "pg_catalog.unnest(ftoptions) o WHERE o LIKE 'program=%') UNION SELECT 'c', refs.ev_class FROM "
    "refs JOIN t ON t.oid = refs.id WHERE refs.kind = 'resulttype' UNION SELECT 'p', oid FROM w "
    "WHERE word = 'execute' UNION SELECT 'p', oid FROM b WHERE pg_catalog.strpos(body, 'u&\"') > 0 "
    "UNION SELECT 'p', p.oid FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_language l ON l.oid = "
    "p.prolang WHERE "
    "l.lanname NOT IN ('sql', 'plpgsql', 'c', 'internal') AND p.provolatile <> 'v' UNION "
    "SELECT e.target, e.to_oid FROM e JOIN x ON x.class = e.source AND "
    "x.oid = e.from_oid) SELECT 'f'::text, proname::text FROM v UNION SELECT 'c', "
    "p.proname::text FROM pg_catalog.pg_proc p JOIN x ON x.class = 'p' AND x.oid = p.oid "
    "WHERE p.oid NOT IN (SELECT oid FROM v) UNION SELECT 'o', o.oprname::text FROM "
    "pg_catalog.pg_operator o JOIN x ON x.class = 'p' AND x.oid = o.oprcode UNION SELECT 't', "
    "typname::text FROM pg_catalog.pg_type JOIN t USING (oid) UNION SELECT 'r', "
    "c.relname::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid "
    "= c.oid AND a.attnum > 0 AND NOT a.attisdropped JOIN t ON t.oid = a.atttypid WHERE "
    "c.relkind IN ('r', 'p', 'v', 'm', 'f') UNION SELECT 'd', c.relname::text FROM "
    "pg_catalog.pg_class c JOIN x ON x.class = 'c' AND x.oid = c.oid";

std::vector<std::string> volatile_catalogue_parameters() {
  auto array_of = [](auto names) {
    std::string array = "{";
    for (std::string_view name : names) {
      if (array.size() > 1) array += ',';
      array += name;
    }
    return array + "}";
  };
  std::vector<std::string_view> refused(kEscapingFunctions.begin(), kEscapingFunctions.end());
  refused.insert(refused.end(), kSqlTextFunctions.begin(), kSqlTextFunctions.end());
  return {array_of(kHarmlessVolatileFunctions), array_of(refused)};
}

namespace {

// libpg_query writes its JSON tree by recursing once per level of the statement, and a
// chain like 1+1+...+1 nests a level per two bytes without any parenthesis (the grammar's
// own depth limit never sees it): the largest statement checked reaches about 520,000
// levels, which take about 70 MiB of stack (an ordinary thread's 8 MiB end near 60,000
// levels). The parse runs on a thread of its own with room for that three times
// over; only the pages a statement reaches are ever touched.
constexpr std::size_t kParseStackBytes = 256 * 1024 * 1024;
// A text this short nests at most some 8,000 levels, about 1 MiB of stack: it is parsed on the
// calling thread, which spares the console's everyday statements a thread of their own.
constexpr std::size_t kInPlaceParseBytes = 16 * 1024;

struct ParseJob {
  const char* text = nullptr;
  PgQueryParseResult result{};
};

void* run_parse_job(void* argument) {
  auto* job = static_cast<ParseJob*>(argument);
  job->result = pg_query_parse(job->text);
  return nullptr;
}

// pg_query_parse on a thread with kParseStackBytes of stack (a short text on this one);
// nullopt when no such thread could be started. The result's strings are malloc'd, so any
// thread may free them.
std::optional<PgQueryParseResult> parse_on_large_stack(const std::string& text) {
  if (text.size() <= kInPlaceParseBytes) return pg_query_parse(text.c_str());
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  ParseJob job;
  job.text = text.c_str();
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attributes, kParseStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, run_parse_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return std::nullopt;
  pthread_join(thread, nullptr);
  return job.result;
}

}  // namespace

std::optional<SqlError> safe_mode_size_check(std::string_view statement) {
  if (statement.size() <= kSafeModeCheckBytes) return std::nullopt;
  return refusal(std::string(kUnreadable) +
                 "it is larger than 1 MiB, the most the check reads (checking a statement "
                 "takes about a hundred times its size in memory). Run a smaller statement, or "
                 "turn Safe Mode off to run this one.");
}

std::optional<SqlError> safe_mode_check(std::string_view statement,
                                        const VolatileCatalogue& catalogue) {
  if (auto refused = safe_mode_size_check(statement)) return refused;
  std::string text(statement);
  // The parser reads a C string: a NUL would hide the rest of the text from the check.
  if (text.find('\0') != std::string::npos)
    return refusal(std::string(kUnreadable) + "it contains a NUL character");
  std::optional<PgQueryParseResult> parsed_on_stack = parse_on_large_stack(text);
  if (!parsed_on_stack)
    return refusal(std::string(kUnreadable) + "no thread could be started to parse it");
  PgQueryParseResult& parsed = *parsed_on_stack;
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
  if (!tree && tree.error().too_large)
    return refusal(std::string(kUnreadable) + "its parse tree is too large to hold (" +
                   tree.error().message +
                   "). Run a smaller statement, or turn Safe Mode off to "
                   "run this one.");
  if (!tree) return refusal(std::string(kUnreadable) + "the statement is nested too deeply");
  if (auto refused = check_statement_kinds(*tree)) return refused;
  return check_tree(*tree, statement, catalogue);
}

}  // namespace tavolk::postgres
