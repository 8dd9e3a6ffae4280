#include "safe_mode.hpp"

#include <pg_query.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "safe_mode_tree.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::postgres {

namespace {

using namespace parse_tree;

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
     // back: the server marks these STABLE, so their volatility does not show it.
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

// The input and receive functions that convert to the type given in their second argument
// (a domain runs its checks, an array, a range or a row type its element's input): what they
// run depends on a value. Their call passes only with a constant type, which is then judged as
// a type the statement names; reached in any other way they are refused.
constexpr auto kTypeConversionFunctions = sorted(std::to_array<std::string_view>(
    {"array_in", "array_recv", "domain_in", "domain_recv", "multirange_in", "multirange_recv",
     "range_in", "range_recv", "record_in", "record_recv"}));

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// The parse tree is JSON; a deep expression nests a few levels per operator, and a tree
// deeper than this is refused rather than read half.
constexpr int kParseTreeDepth = 2000;
// The walks look at the stop this often (nodes): often enough that a cancel ends a check of the
// largest statement within a few milliseconds, rarely enough that the look costs nothing.
constexpr std::size_t kStopEvery = 4096;

constexpr std::string_view kUnreadable = "Safe Mode could not check this statement: ";
constexpr std::string_view kSyntaxErrorCode = "42601";  // the server's code for several
constexpr std::string_view kCancelledCode = "57014";

// ts_rewrite(query, target, substitute) rewrites with the values given; only its
// two-argument form runs a query, so the three-argument form alone may run.
constexpr std::size_t kTsRewriteWithoutQuery = 3;

std::size_t argument_count(const json::Object& call) {
  const json::Array* args = array_field(call, "args");
  return args != nullptr ? args->size() : 0;
}

// The refusal of a call of `name` with `arguments` arguments by name alone, or nullopt.
std::optional<std::string> refused_by_name(std::string_view name, std::size_t arguments) {
  if (listed(kEscapingFunctions, name))
    return "Safe Mode does not run " + std::string(name) +
           "(): its effect would outlast the read-only transaction.";
  if (listed(kSqlTextFunctions, name) &&
      !(name == "ts_rewrite" && arguments == kTsRewriteWithoutQuery)) {
    return "Safe Mode does not run " + std::string(name) +
           "(): it runs SQL that is not part of the statement, which Safe Mode cannot check.";
  }
  return std::nullopt;
}

std::string conversion_by_value(std::string_view name) {
  return "Safe Mode does not run " + std::string(name) +
         "() with a type given by an expression: it converts to whatever type the value names, "
         "so Safe Mode cannot tell what the conversion runs. Give the type as a constant, such "
         "as 'name'::regtype.";
}

// The type a conversion function is given in its second argument when that is a constant:
// 16384, 16384::oid, 'dd'::regtype, 'dd'::regtype::oid. The texts go to the look-up as the
// server's regtype input reads them.
std::optional<std::pair<bool, std::string>> constant_type(const json::Value& argument) {
  const json::Value* value = &argument;
  bool regtype = false;
  for (;;) {
    auto node = wrapped(value);
    if (!node) return std::nullopt;
    if (node->first == "TypeCast") {
      const json::Value* type_name = node->second->find("typeName");
      if (type_name == nullptr || !type_name->is_object()) return std::nullopt;
      std::optional<std::string_view> type = last_name(type_name->as_object(), "names");
      if (type == "regtype")
        regtype = true;
      else if (type != "oid")
        return std::nullopt;
      value = node->second->find("arg");
      continue;
    }
    if (node->first != "A_Const") return std::nullopt;
    const json::Object& constant = *node->second;
    if (const json::Value* ival = constant.find("ival"); ival != nullptr && ival->is_object()) {
      const json::Value* number = ival->as_object().find("ival");
      if (number == nullptr) return std::pair<bool, std::string>(false, "0");
      if (!number->is_number() || number->as_number().kind() != json::Number::Kind::Unsigned)
        return std::nullopt;
      return std::pair<bool, std::string>(false, std::to_string(number->as_number().as_unsigned()));
    }
    if (const json::Value* sval = constant.find("sval"); regtype && sval != nullptr) {
      const json::Value* text = sval->is_object() ? sval->as_object().find("sval") : nullptr;
      if (text == nullptr || !text->is_string()) return std::nullopt;
      return std::pair<bool, std::string>(true, std::string(text->as_string()));
    }
    return std::nullopt;
  }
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
      return safe_mode_refusal("Safe Mode does not run SELECT ... INTO: it creates a table.");
    return std::nullopt;
  }
  if (kind == "VariableShowStmt") return std::nullopt;
  if (kind == "CopyStmt") return std::nullopt;  // its target is checked with the tree
  if (kind == "ExplainStmt") {
    auto inner = wrapped(node.find("query"));
    if (!inner) return safe_mode_refusal(std::string(kUnreadable) + "EXPLAIN without a statement");
    return refused_kind(inner->first, *inner->second);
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
  return safe_mode_refusal("Safe Mode does not run " + std::string(name) + ": " +
                           std::string(reason) +
                           ". Safe Mode runs queries, EXPLAIN, SHOW and COPY ... TO STDOUT, and "
                           "passes INSERT, UPDATE, DELETE and MERGE to the read-only transaction, "
                           "which refuses them.");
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
    auto statement = wrapped(raw.as_object().find("stmt"));
    if (!statement)
      return safe_mode_refusal(std::string(kUnreadable) + "a statement of no known kind");
    if (auto refused = refused_kind(statement->first, *statement->second)) return refused;
  }
  return std::nullopt;
}

// Collects the names of one statement and refuses what needs no catalogue.
class Reader {
 public:
  explicit Reader(SafeModeStatement& statement) : statement_(statement) {}

  std::optional<SqlError> walk(const SafeModeStop& stop) {
    std::optional<SqlError> refused;
    std::size_t seen = 0;
    any_member(statement_.tree, [&](std::string_view key, const json::Object& value) {
      if (++seen % kStopEvery == 0) refused = stop.reached();
      if (!refused) refused = node(key, value);
      return refused.has_value();
    });
    return refused;
  }

 private:
  SqlError refusal_at(std::string message, std::int64_t location) const {
    return safe_mode_refusal(std::move(message), statement_.text, location);
  }

  // A name called as a function, in any notation.
  std::optional<SqlError> call(std::string_view name, std::size_t arguments,
                               std::int64_t location) {
    if (auto refused = refused_by_name(name, arguments)) return refusal_at(*refused, location);
    if (listed(kTypeConversionFunctions, name)) return refusal_at(conversion_by_value(name), location);
    statement_.functions.push_back({std::string(name), std::string(name), location});
    return std::nullopt;
  }

  void operator_use(std::string_view name, std::int64_t location) {
    statement_.operators.push_back({std::string(name), std::string(name), location});
  }

  // Looks at one node of the tree by its type name; the walk visits every node.
  std::optional<SqlError> node(std::string_view type, const json::Object& node) {
    const std::int64_t location = location_of(node);
    if (type == "FuncCall") {
      std::optional<std::string_view> name = last_name(node, "funcname");
      if (!name)
        return safe_mode_refusal(std::string(kUnreadable) + "a function call without a name");
      if (listed(kTypeConversionFunctions, *name)) {
        const json::Array* args = array_field(node, "args");
        auto type = args != nullptr && args->size() >= 2 ? constant_type((*args)[1]) : std::nullopt;
        if (!type) return refusal_at(conversion_by_value(*name), location);
        auto& uses = type->first ? statement_.types : statement_.type_oids;
        uses.push_back({type->second, type->second, location});
        return std::nullopt;
      }
      return call(*name, argument_count(node), location);
    }
    if (type == "ColumnRef") {
      // "rel.f" is the column f of rel, or else the call f(rel): with a function in FROM that
      // returns a scalar, rel is that value.
      const json::Array* fields = array_field(node, "fields");
      if (fields == nullptr || fields->size() < 2) return std::nullopt;
      std::optional<std::string_view> name = string_text(fields->back());
      if (!name) return std::nullopt;  // rel.*
      return call(*name, 1, location);
    }
    if (type == "A_Indirection") {
      // "(expr).name" is a field of a composite value, or else a call of the function name
      // with expr as its one argument: "(4242).pg_terminate_backend" ends that backend.
      const json::Array* steps = array_field(node, "indirection");
      if (steps == nullptr) return std::nullopt;
      for (const json::Value& step : *steps) {
        std::optional<std::string_view> name = string_text(step);
        if (!name) continue;
        if (auto refused = call(*name, 1, -1)) return refused;
      }
      return std::nullopt;
    }
    if (type == "A_Expr") {
      std::optional<std::string_view> kind = text_field(node, "kind");
      if (kind && (kind->starts_with("AEXPR_BETWEEN") || kind->starts_with("AEXPR_NOT_BETWEEN"))) {
        // BETWEEN is written as a word and runs the ordering operators.
        for (std::string_view op : {"<", "<=", ">", ">="}) operator_use(op, location);
        return std::nullopt;
      }
      if (std::optional<std::string_view> name = last_name(node, "name"))
        operator_use(*name, location);
      return std::nullopt;
    }
    if (type == "SubLink") {
      if (std::optional<std::string_view> name = last_name(node, "operName"))
        operator_use(*name, location);
      // "x IN (SELECT ...)" compares with = though it does not say so.
      else if (text_field(node, "subLinkType") == std::optional<std::string_view>("ANY_SUBLINK"))
        operator_use("=", location);
      return std::nullopt;
    }
    // CASE x WHEN y, JOIN ... USING and NATURAL JOIN compare with the operator named =.
    if ((type == "CaseExpr" && node.contains("arg")) ||
        (type == "JoinExpr" && (node.contains("usingClause") || flag(node, "isNatural")))) {
      operator_use("=", location);
      return std::nullopt;
    }
    if (type == "SortBy") {
      if (std::optional<std::string_view> name = last_name(node, "useOp"))
        operator_use(*name, location);
      return std::nullopt;
    }
    if (type == "TypeName" || type == "typeName") {
      // A type named anywhere: a cast or typed literal, and also the columns of XMLTABLE and
      // of a column definition list, whose values go through the type's input and its
      // domain's checks.
      std::string written = written_type(node);
      if (written.empty()) return std::nullopt;  // %TYPE and the like, which a statement has not
      std::string shown(last_name(node, "names").value_or(""));
      if (array_field(node, "arrayBounds") != nullptr) shown += "[]";
      statement_.types.push_back({std::move(written), std::move(shown), location});
      return std::nullopt;
    }
    if (type == "RangeVar" || type == "relation") {
      std::optional<std::string_view> name = text_field(node, "relname");
      if (!name) return std::nullopt;
      statement_.relations.push_back({written_relation(node), std::string(*name), location});
      return std::nullopt;
    }
    if (type == "RangeTableSample") {
      // TABLESAMPLE names the function that samples.
      if (std::optional<std::string_view> name = last_name(node, "method"))
        return call(*name, 0, location);
      return std::nullopt;
    }
    if (type == "intoClause") {
      // The server takes the INTO of a UNION's first branch as the whole statement's.
      return safe_mode_refusal("Safe Mode does not run SELECT ... INTO: it creates a table.");
    }
    if (type == "CopyStmt") {
      if (node.contains("filename") || flag(node, "is_program")) {
        return safe_mode_refusal(
            "Safe Mode does not run COPY to or from a file or program on the server; COPY ... "
            "TO STDOUT shows the rows here.");
      }
    }
    return std::nullopt;
  }

  SafeModeStatement& statement_;
};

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

constexpr std::string_view kOwnFunctionNote =
    " A function of your own counts as volatile unless it is declared otherwise: one that only "
    "reads can be marked STABLE (ALTER FUNCTION ... STABLE).";

constexpr std::string_view kUnseenByFunction =
    "what it runs without the statement naming it (its body, an argument's default, a type it "
    "takes or returns, an aggregate's state) reaches ";

std::string function_refusal(std::string_view name, const SafeModeReach& reach) {
  std::string head = "Safe Mode does not run " + std::string(name) + "(): ";
  if (reach.itself) {
    switch (reach.reason) {
      case SafeModeReach::Reason::Volatile:
        return head +
               "the server marks it volatile, so it may change data or the server beyond the "
               "read-only transaction." +
               std::string(kOwnFunctionNote);
      case SafeModeReach::Reason::Language:
        return head +
               "it is marked STABLE or IMMUTABLE, but its body is in a language Safe Mode "
               "cannot read.";
      case SafeModeReach::Reason::Dynamic:
        return head +
               "it is marked STABLE or IMMUTABLE, but its body runs a statement built as text "
               "(EXECUTE) or names something as U&\"...\", which Safe Mode cannot read.";
      default: break;
    }
  }
  if (reach.marked)
    return head + "it is marked STABLE or IMMUTABLE, but " + std::string(kUnseenByFunction) +
           safe_mode_reached_text(reach) + ".";
  return head + std::string(kUnseenByFunction) + safe_mode_reached_text(reach) + ".";
}

std::string conversion_refusal(std::string_view type, const SafeModeReach& reach) {
  return "Safe Mode does not run a conversion to " + std::string(type) +
         ": what a value of it runs (its input and output, its checks, its element's or "
         "columns' types, its casts) reaches " +
         safe_mode_reached_text(reach) + ".";
}

std::string relation_refusal(std::string_view relation, const SafeModeReach& reach) {
  return "Safe Mode does not run statements on " + std::string(relation) +
         ": reading it runs what the statement does not show (a view's query, a rule, a row "
         "security policy, a child table, what the planner computes of an index, default, check "
         "or statistics expression, its columns' types), and that reaches " +
         safe_mode_reached_text(reach) + ".";
}

}  // namespace

std::optional<SqlError> SafeModeStop::reached() const {
  auto stopped = [](std::string message) {
    return SqlError{std::move(message), std::string(kCancelledCode), std::nullopt, std::nullopt,
                    std::nullopt};
  };
  bool woken = false;
  if (wake_fd >= 0) {
    pollfd wake{wake_fd, POLLIN, 0};
    woken = ::poll(&wake, 1, 0) > 0 && (wake.revents & POLLIN) != 0;
  }
  if (woken || (dropped != nullptr && dropped->load()))
    return stopped("The run was cancelled while Safe Mode checked the statement; nothing ran.");
  if (std::chrono::steady_clock::now() >= deadline) {
    return stopped("Safe Mode did not finish checking the statement within " +
                   std::to_string(kSafeModeCheckLimit.count()) + " minutes" +
                   ", the run's limit; nothing ran. Run a smaller statement, or turn Safe Mode off "
                   "to run this one.");
  }
  return std::nullopt;
}

std::string safe_mode_reached_text(const SafeModeReach& reach) {
  const std::string& name = reach.reached;
  switch (reach.reason) {
    case SafeModeReach::Reason::ByName:
      if (listed(kSqlTextFunctions, name))
        return name + "(), which runs SQL that is not part of the statement";
      if (listed(kTypeConversionFunctions, name))
        return name + "(), which converts to a type given as a value";
      return name + "(), whose effect would outlast the read-only transaction";
    case SafeModeReach::Reason::Volatile:
      return name + "(), which the server marks volatile, so it may change data or the server";
    case SafeModeReach::Reason::Language:
      return name + "(), whose body is in a language Safe Mode cannot read";
    case SafeModeReach::Reason::Dynamic:
      return name + "(), whose body runs a statement built as text (EXECUTE) or names something "
                    "as U&\"...\", which Safe Mode cannot read";
    case SafeModeReach::Reason::Program:
      return "the foreign table " + name + ", which runs a program on the server";
  }
  return name;
}

SqlError safe_mode_refusal(std::string message, std::string_view statement,
                           std::int64_t byte_location) {
  std::optional<std::uint32_t> position;
  if (byte_location >= 0) {
    // Counted here, for the one use refused: counting for every node would cost the square
    // of the statement's length.
    std::size_t byte = std::min<std::size_t>(static_cast<std::size_t>(byte_location),
                                             statement.size());
    position = static_cast<std::uint32_t>(character_count(statement.substr(0, byte)) + 1);
  }
  return SqlError{std::move(message), std::nullopt, std::nullopt,
                  std::string("Safe Mode keeps every effect inside a read-only transaction that "
                              "is rolled back. Turn it off in the connection settings to run "
                              "this."),
                  position};
}

bool safe_mode_refuses_function(std::string_view name) {
  return listed(kEscapingFunctions, name) || listed(kSqlTextFunctions, name) ||
         listed(kTypeConversionFunctions, name);
}

std::vector<std::string_view> safe_mode_refused_names() {
  std::vector<std::string_view> names(kEscapingFunctions.begin(), kEscapingFunctions.end());
  names.insert(names.end(), kSqlTextFunctions.begin(), kSqlTextFunctions.end());
  names.insert(names.end(), kTypeConversionFunctions.begin(), kTypeConversionFunctions.end());
  return names;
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

std::optional<SqlError> safe_mode_size_check(std::string_view statement) {
  if (statement.size() <= kSafeModeCheckBytes) return std::nullopt;
  return safe_mode_refusal(std::string(kUnreadable) +
                           "it is larger than 1 MiB, the most the check reads (checking a "
                           "statement takes about a hundred times its size in memory). Run a "
                           "smaller statement, or turn Safe Mode off to run this one.");
}

Expected<SafeModeStatement, SqlError> safe_mode_read(std::string_view statement,
                                                     const SafeModeStop& stop) {
  if (auto refused = safe_mode_size_check(statement)) return fail(std::move(*refused));
  SafeModeStatement read;
  read.text = std::string(statement);
  // The parser reads a C string: a NUL would hide the rest of the text from the check.
  if (read.text.find('\0') != std::string::npos)
    return fail(safe_mode_refusal(std::string(kUnreadable) + "it contains a NUL character"));
  std::optional<PgQueryParseResult> parsed_on_stack = parse_on_large_stack(read.text);
  if (!parsed_on_stack)
    return fail(
        safe_mode_refusal(std::string(kUnreadable) + "no thread could be started to parse it"));
  PgQueryParseResult& parsed = *parsed_on_stack;
  struct Free {
    PgQueryParseResult& result;
    ~Free() { pg_query_free_parse_result(result); }
  } free_parsed{parsed};
  if (parsed.error != nullptr) {
    SqlError refused = safe_mode_refusal(
        std::string(kUnreadable) +
        (parsed.error->message != nullptr ? parsed.error->message : "parse error"));
    if (parsed.error->cursorpos > 0)
      refused.position = static_cast<std::uint32_t>(parsed.error->cursorpos);
    return fail(std::move(refused));
  }
  if (parsed.parse_tree == nullptr)
    return fail(safe_mode_refusal(std::string(kUnreadable) + "no parse tree"));
  if (auto stopped = stop.reached()) return fail(std::move(*stopped));
  auto tree = json::parse(parsed.parse_tree, kParseTreeDepth);
  if (!tree && tree.error().too_large)
    return fail(safe_mode_refusal(std::string(kUnreadable) +
                                  "its parse tree is too large to hold (" + tree.error().message +
                                  "). Run a smaller statement, or turn Safe Mode off to "
                                  "run this one."));
  if (!tree)
    return fail(safe_mode_refusal(std::string(kUnreadable) + "the statement is nested too deeply"));
  read.tree = std::move(*tree);
  if (auto refused = check_statement_kinds(read.tree)) return fail(std::move(*refused));
  if (auto refused = Reader(read).walk(stop)) return fail(std::move(*refused));
  return read;
}

std::optional<SqlError> safe_mode_judge(const SafeModeStatement& statement,
                                        const SafeModeCatalogue& catalogue,
                                        const SafeModeStop& stop) {
  // A cancel that came while the look-up ran, which had already answered.
  if (auto stopped = stop.reached()) return stopped;
  // The first use refused in the text; a use without a place after every other.
  std::optional<std::pair<std::uint64_t, std::string>> first;
  auto consider = [&](const SafeModeUse& use, auto&& message) {
    auto place = static_cast<std::uint64_t>(use.location);  // -1 sorts last
    if (!first || place < first->first) first.emplace(place, message());
  };
  for (const SafeModeUse& use : statement.functions) {
    if (auto found = catalogue.functions.find(use.key); found != catalogue.functions.end())
      consider(use, [&] { return function_refusal(use.shown, found->second); });
    else if (auto cast = catalogue.casts.find(use.key); cast != catalogue.casts.end())
      consider(use, [&] { return conversion_refusal(use.shown, cast->second); });
  }
  for (const SafeModeUse& use : statement.types) {
    if (auto found = catalogue.types.find(use.key); found != catalogue.types.end())
      consider(use, [&] { return conversion_refusal(use.shown, found->second); });
  }
  for (const SafeModeUse& use : statement.type_oids) {
    if (auto found = catalogue.type_oids.find(use.key); found != catalogue.type_oids.end()) {
      consider(use, [&] {
        return conversion_refusal(found->second.label.empty() ? use.shown : found->second.label,
                                  found->second);
      });
    }
  }
  for (const SafeModeUse& use : statement.relations) {
    if (auto found = catalogue.relations.find(use.key); found != catalogue.relations.end())
      consider(use, [&] { return relation_refusal(use.shown, found->second); });
  }
  if (first) {
    auto location = first->first > static_cast<std::uint64_t>(INT64_MAX)
                        ? std::int64_t{-1}
                        : static_cast<std::int64_t>(first->first);
    return safe_mode_refusal(std::move(first->second), statement.text, location);
  }
  return refused_operator_use(statement, catalogue, stop);
}

std::optional<SqlError> safe_mode_check(std::string_view statement,
                                        const SafeModeCatalogue& catalogue) {
  auto read = safe_mode_read(statement);
  if (!read) return std::move(read).error();
  return safe_mode_judge(*read, catalogue);
}

}  // namespace tavolk::postgres
