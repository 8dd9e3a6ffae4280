/*
 * Answers a session's named views by running fixed catalog queries. Views that are just rows go
 * through table_view, which picks the query and row limit, and then table_answer; "overview" and
 * "access" are built as JSON objects from single-row queries. overview() also runs access_report()
 * and turns its findings into an insight. The session's monitoring, lock and query-statistics
 * flags are only read here, and they decide which queries may be sent.
 */
#include "session.hpp"
#include "tavolk/core/findings.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::sqlserver {

// access_report finds these columns by alias, so an alias and its entry in that list must change
// together. A role or permission counts as held only when its column is 1; the functions may also
// return 0 or NULL. The last two columns concern monitoring and are not read there.
const std::string_view kGrantQuery =
    "SELECT IS_SRVROLEMEMBER('sysadmin') AS sysadmin,IS_MEMBER('db_owner') AS "
    "db_owner,IS_MEMBER('db_datawriter') AS db_datawriter,HAS_PERMS_BY_NAME(NULL,NULL,'CONTROL "
    "SERVER') AS control_server,HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','CONTROL') AS "
    "control_database,HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','INSERT') AS "
    "insert_database,HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','UPDATE') AS "
    "update_database,HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','DELETE') AS "
    "delete_database,HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','ALTER') AS "
    "alter_database,HAS_PERMS_BY_NAME(NULL,NULL,'VIEW SERVER STATE') AS "
    "view_server_state,HAS_PERMS_BY_NAME(NULL,NULL,'VIEW SERVER PERFORMANCE STATE') AS "
    "view_server_performance_state";

namespace {

// Filtering on the current database gives a single row, with the counts as subqueries so that no
// join multiplies it. An index_id of 0 is a heap, not an index, and is left out. Catalog views
// list only objects the login may see, hence counts of visible objects.
constexpr std::string_view kOverviewQuery =
    "SELECT DB_NAME() AS "
    "database_name,d.state_desc,d.recovery_model_desc,d.is_read_only,d.compatibility_level,(SELECT "
    "COUNT_BIG(*) FROM sys.tables WHERE is_ms_shipped=0) AS visible_tables,(SELECT COUNT_BIG(*) "
    "FROM sys.indexes i JOIN sys.tables t ON i.object_id=t.object_id WHERE i.index_id>0 AND "
    "t.is_ms_shipped=0) AS visible_indexes FROM sys.databases d WHERE d.database_id=DB_ID()";

// The left join and outer apply keep idle sessions, whose request columns are then NULL and sort
// last in descending order. A session counts when either it or its running request is in this
// database, and the session asking is excluded. TOP is one above the row limit of 200 in
// table_view, so the two numbers belong together.
constexpr std::string_view kSessionsQuery =
    "SELECT TOP (201) s.session_id,s.login_name,s.host_name,s.program_name,s.status AS "
    "session_status,r.status AS request_status,r.command,r.cpu_time AS cpu_ms,r.total_elapsed_time "
    "AS elapsed_ms,r.logical_reads,r.wait_type,r.wait_time AS "
    "wait_ms,r.blocking_session_id,s.open_transaction_count,SUBSTRING(t.text,1,4000) AS sql_text "
    "FROM sys.dm_exec_sessions s LEFT JOIN sys.dm_exec_requests r ON s.session_id=r.session_id "
    "OUTER APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE s.is_user_process=1 AND "
    "(s.database_id=DB_ID() OR r.database_id=DB_ID()) AND s.session_id<>@@SPID ORDER BY "
    "r.total_elapsed_time DESC,s.session_id";

// Used in place of kSessionsQuery when monitoring is off. Its columns differ, with "status" where
// the other has "session_status", and a constant column tells the reader why there is only one
// row.
constexpr std::string_view kOwnSessionQuery =
    "SELECT session_id,login_name,status,program_name,host_name,open_transaction_count,'Own "
    "connection only; monitoring grants unavailable' AS visibility FROM sys.dm_exec_sessions WHERE "
    "session_id=@@SPID";

// Waiting requests sort first, so they are the last to be lost when TOP cuts the list.
constexpr std::string_view kLocksQuery =
    "SELECT TOP (201) request_session_id AS "
    "session_id,resource_type,resource_description,request_mode,request_status,request_owner_type "
    "FROM sys.dm_tran_locks WHERE resource_database_id=DB_ID() AND request_session_id<>@@SPID "
    "ORDER BY CASE WHEN request_status='WAIT' THEN 0 ELSE 1 END,request_session_id";

// The time counters are in microseconds, so 2500 becomes 2.5 ms; NULLIF turns a zero count into a
// NULL mean instead of a division error. Statement offsets are bytes of two-byte text counted from
// 0, while SUBSTRING counts characters from 1: offsets 20 and 58 give start 11 and length 20. An
// end of -1 means the rest of the batch, cut to 4000 characters like any longer statement.
constexpr std::string_view kQueriesQuery =
    "SELECT TOP (201) q.execution_count,q.total_elapsed_time/1000.0 AS "
    "total_elapsed_ms,q.total_worker_time/1000.0 AS "
    "total_cpu_ms,q.total_logical_reads,q.total_elapsed_time/NULLIF(q.execution_count,0)/1000.0 AS "
    "mean_elapsed_ms,q.last_execution_time,SUBSTRING(t.text,(q.statement_start_offset/2)+1,CASE "
    "WHEN q.statement_end_offset=-1 OR (q.statement_end_offset-q.statement_start_offset)/2+1>4000 "
    "THEN 4000 ELSE (q.statement_end_offset-q.statement_start_offset)/2+1 END) AS sql_text FROM "
    "sys.dm_exec_query_stats q CROSS APPLY sys.dm_exec_sql_text(q.sql_handle) t CROSS APPLY "
    "sys.dm_exec_plan_attributes(q.plan_handle) a WHERE a.attribute='dbid' AND "
    "CONVERT(int,a.value)=DB_ID() ORDER BY q.total_elapsed_time DESC";

// Rows are summed over partitions of the heap or clustered index only. Other indexes hold the same
// rows again: a table of 500 rows with two more indexes has three partition entries of 500 but
// must report 500.
constexpr std::string_view kTablesQuery =
    "SELECT TOP (1001) s.name AS schema_name,t.name AS table_name,t.object_id,COALESCE(SUM(CASE "
    "WHEN p.index_id IN (0,1) THEN p.rows ELSE 0 END),0) AS "
    "estimated_rows,t.create_date,t.modify_date,t.temporal_type_desc FROM sys.tables t JOIN "
    "sys.schemas s ON s.schema_id=t.schema_id LEFT JOIN sys.partitions p ON "
    "p.object_id=t.object_id "
    "WHERE t.is_ms_shipped=0 GROUP BY "
    "s.name,t.name,t.object_id,t.create_date,t.modify_date,t.temporal_type_desc ORDER BY "
    "s.name,t.name";

// Joining on user_type_id matches one type per column and shows alias types under their own name.
// Lengths are in bytes, so nvarchar(50) reads 100, and -1 stands for a max type.
constexpr std::string_view kColumnsQuery =
    "SELECT TOP (1001) s.name AS schema_name,t.name AS table_name,c.column_id,c.name AS "
    "column_name,ty.name AS data_type,c.max_length AS "
    "max_length_bytes,c.precision,c.scale,c.is_nullable,c.is_identity,c.is_computed FROM "
    "sys.tables t JOIN sys.schemas s ON s.schema_id=t.schema_id JOIN sys.columns c ON "
    "c.object_id=t.object_id JOIN sys.types ty ON ty.user_type_id=c.user_type_id WHERE "
    "t.is_ms_shipped=0 ORDER BY s.name,t.name,c.column_id";

// Gives one row per index column, so the row limit counts index columns and not indexes. The left
// joins keep an index that has no column entries. Key columns come first in key order, then
// included ones.
constexpr std::string_view kIndexesQuery =
    "SELECT TOP (1001) s.name AS schema_name,t.name AS table_name,i.name AS "
    "index_name,i.type_desc,i.is_unique,i.is_primary_key,i.is_disabled,c.name AS "
    "column_name,ic.key_ordinal,ic.is_included_column,ic.is_descending_key FROM sys.indexes i JOIN "
    "sys.tables t ON t.object_id=i.object_id JOIN sys.schemas s ON s.schema_id=t.schema_id LEFT "
    "JOIN sys.index_columns ic ON ic.object_id=i.object_id AND ic.index_id=i.index_id LEFT JOIN "
    "sys.columns c ON c.object_id=ic.object_id AND c.column_id=ic.column_id WHERE "
    "t.is_ms_shipped=0 AND i.index_id>0 ORDER BY "
    "s.name,t.name,i.name,ic.is_included_column,ic.key_ordinal,ic.index_column_id";

// Copies the text, so the JSON value does not depend on the table that the view points into.
json::Value optional_text(std::optional<std::string_view> text) {
  return text ? json::Value(std::string(*text)) : json::Value(nullptr);
}
// A missing number stays null, so the reader can tell it from a real zero.
json::Value optional_integer(std::optional<std::int64_t> value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}
json::Value text_list(const std::vector<std::string>& list) {
  json::Array array;
  for (const auto& text : list) array.emplace_back(text);
  return array;
}

}  // namespace

// The query texts, for tests that script the fake server.
std::string_view sqlserver_view_query(std::string_view id, bool monitoring) {
  // Only "sessions" depends on the flag: "locks" and "queries" give their text even where
  // table_view would withhold it. An unknown id gives an empty view.
  if (id == "overview") return kOverviewQuery;
  if (id == "sessions") return monitoring ? kSessionsQuery : kOwnSessionQuery;
  if (id == "locks") return kLocksQuery;
  if (id == "queries") return kQueriesQuery;
  if (id == "tables") return kTablesQuery;
  if (id == "columns") return kColumnsQuery;
  if (id == "indexes") return kIndexesQuery;
  if (id == "access") return kGrantQuery;
  return {};
}

namespace {

// The query and row limit of a view that is only the rows of one query.
struct TableView {
  // Points at one of the constant queries above, so copies of the struct stay valid.
  std::string_view sql;
  std::size_t row_limit = 0;
};

// Gives nothing for an unknown name, for "overview" and "access", and for a view whose session
// flag is off. Callers cannot tell these cases apart and go on to their own handling.
std::optional<TableView> table_view(std::string_view view, const SqlServerSession& session) {
  if (view == "sessions")
    return TableView{session.monitoring() ? kSessionsQuery : kOwnSessionQuery, 200};
  // Without the flag this falls through to the end, and load_view then reports "locks" as an
  // unknown view. "queries" behaves the same way, while "sessions" falls back to the session's own
  // row.
  if (view == "locks" && session.locks()) return TableView{kLocksQuery, 200};
  if (view == "queries" && session.query_stats()) return TableView{kQueriesQuery, 200};
  if (view == "tables") return TableView{kTablesQuery, 1000};
  if (view == "columns") return TableView{kColumnsQuery, 1000};
  if (view == "indexes") return TableView{kIndexesQuery, 1000};
  return std::nullopt;
}

}  // namespace

// The parameters are unused, as no view here takes any. Row views are produced as answer text
// first and then converted to a JSON value, so both entry points share table_answer.
Result<json::Value> SqlServerSession::load_view(const std::string& view, const json::Value&) {
  if (view == "overview") return overview();
  if (auto table = table_view(view, *this))
    return view_value_of(table_answer(table->sql, table->row_limit));
  if (view == "access") return access_report();
  return fail(CoreError::unknown_view(view));
}

Result<std::string> SqlServerSession::load_view_answer(const std::string& view,
                                                       const json::Value& params) {
  // Returns the text directly and spares the round trip through a JSON value that load_view makes.
  // Other views go to the base class.
  if (auto table = table_view(view, *this)) return table_answer(table->sql, table->row_limit);
  return EngineSession::load_view_answer(view, params);
}

Result<json::Value> SqlServerSession::access_report() {
  // A failed query leaves the function here with its error, so no report is made from missing
  // grants.
  Table grants = TAVOLK_TRY(request(nullptr, kGrantQuery, 1));
  std::vector<std::string> evidence;
  // Only roles and permissions that can lead to writes are listed; the view_server columns concern
  // monitoring and would wrongly count as evidence.
  for (const char* column :
       {"sysadmin", "db_owner", "db_datawriter", "control_server", "control_database",
        "insert_database", "update_database", "delete_database", "alter_database"}) {
    // An absent value also differs from 1, so NULL, a missing column and 0 are all skipped.
    if (sqlserver_first_integer(grants, column) != 1) continue;
    // The column name becomes the label shown, with "control_server" turned into "control server".
    std::string entry = column;
    for (char& c : entry)
      if (c == '_') c = ' ';
    evidence.push_back(std::move(entry));
  }
  json::Object limits;
  // These figures are literals for display, not read from the settings they describe, so a changed
  // limit must be changed here too. The row figure is the larger one in table_view; sessions,
  // locks and queries stop at 200.
  limits.set("rows", 1000);
  limits.set("result_bytes", 8388608);
  limits.set("columns", 128);
  limits.set("lob_bytes", 65536);
  limits.set("request_seconds", 10);
  limits.set("cancellation_ack_seconds", 2);
  limits.set("lock_wait_ms", 3000);
  limits.set("estimated_cost_limit", 10);
  json::Object report;
  // No evidence gives "unknown" and not a denial, because object-level permissions are not
  // checked. overview() compares against the exact word "detected".
  report.set("write_access", evidence.empty() ? "unknown" : "detected");
  report.set("evidence", text_list(evidence));
  report.set("monitoring", monitoring_);
  report.set("locks", locks_);
  report.set("query_stats", query_stats_);
  report.set("notes",
             text_list({"These checks report visible server/database-wide grants and roles. "
                        "Object/schema permissions, ownership chains, modules and external "
                        "authorization can prevent a complete check; no absence of write "
                        "privileges is claimed.",
                        "Views, synonyms and ownership chains are resolved by SQL Server and may "
                        "refer outside this database; the name guard is not an authorization "
                        "boundary. Verify their grants and dependencies.",
                        "Use a dedicated read-only account and separate analytics capacity or a "
                        "read-only replica where supported. Safe Mode does not reduce database "
                        "grants or the cost of a read.",
                        "SQL Server has no read-only transaction mode. Tavolk accepts one parsed "
                        "SELECT/CTE, blocks writes, direct user-function calls, external rowsets, "
                        "explicit cross-database names and hints, and never offers write mode for "
                        "this adapter."}));
  report.set("limits", std::move(limits));
  report.set("limits_note",
             "TEXTSIZE can truncate LOB values; exports contain the displayed bounded values. The "
             "cost governor rejects high estimated cost, not a measured execution time. Request "
             "expiry sends TDS Attention; a missing acknowledgement is reported and the socket is "
             "closed.");
  return json::Value(std::move(report));
}

Result<json::Value> SqlServerSession::overview() {
  Table row = TAVOLK_TRY(request(nullptr, kOverviewQuery, 1));
  // Runs a second query, and its failure fails the whole overview.
  json::Value access = TAVOLK_TRY(access_report());
  std::vector<Insight> insights;
  // A reference into `access`, which therefore has to stay alive while the report is read.
  const auto& report = access.as_object();
  const json::Value* write_access = report.find("write_access");
  if (write_access && write_access->is_string() && write_access->as_string() == "detected") {
    Insight insight = insight_with_static_title(
        "sqlserver.write_grants", Severity::Warning,
        "This account has write or administrative grants",
        "Use a dedicated read-only SQL login for production; Tavolk's SQL restrictions do not "
        "remove database privileges.");
    // The evidence key can be dereferenced without a test because access_report sets it in each
    // report. The list is stored as compact JSON text, such as ["sysadmin","db owner"], since
    // evidence holds a label and a value.
    insight = insight_evidence(std::move(insight), "Visible grants",
                               json::write(*report.find("evidence"), json::Style::Compact));
    // Names the view that holds the full report, so it must match the name load_view accepts.
    insights.push_back(insight_with_view(std::move(insight), "access"));
  }
  std::vector<std::string> warnings;
  if (!monitoring_)
    warnings.emplace_back(
        "Monitoring grants are unavailable. Sessions show only this connection; server locks and "
        "query-cache diagnostics are omitted. Reconnect after grants change.");
  json::Object out;
  out.set("database", optional_text(sqlserver_first_text(row, "database_name")));
  out.set("state", optional_text(sqlserver_first_text(row, "state_desc")));
  out.set("recovery_model", optional_text(sqlserver_first_text(row, "recovery_model_desc")));
  // Compares with the spelling sqlserver_append_cell_text gives a bool. A missing value compares
  // unequal, so it reads as not read-only instead of null.
  out.set("database_read_only", sqlserver_first_text(row, "is_read_only") == "true");
  out.set("compatibility_level",
          optional_integer(sqlserver_first_integer(row, "compatibility_level")));
  out.set("visible_tables", optional_integer(sqlserver_first_integer(row, "visible_tables")));
  out.set("visible_indexes", optional_integer(sqlserver_first_integer(row, "visible_indexes")));
  // Edition and login come from the session's stored info_ table, not from the overview query.
  out.set("edition", optional_text(sqlserver_first_text(info_, "edition")));
  out.set("login", optional_text(sqlserver_first_text(info_, "user_name")));
  out.set("version", server_.version);
  out.set("monitoring", monitoring_);
  // Set even when there is nothing to warn about, so the key always holds a list.
  out.set("warnings", text_list(warnings));
  out.set("insights", sqlserver_insights_json(insights));
  return json::Value(std::move(out));
}

}  // namespace tavolk::sqlserver
