/*
 * Builds the overview report from server status, two server variables and the table list.
 * mysql_overview_view gathers these over the pool, mysql_overview_from turns them into figures and
 * findings without any server access, and overview_to_json shapes the result for the caller. A
 * status value that cannot be read stays absent throughout, and a finding that depends on it is
 * not raised.
 */
#include <algorithm>

#include "status.hpp"
#include "tavolk/core/findings.hpp"
#include "views.hpp"

namespace tavolk::mysql {

namespace {

// A pool this full refuses new connections soon.
constexpr double kConnectionsWarningRatio = 0.8;
// Past this share of its type's range an auto-increment column is about to run out.
constexpr double kAutoIncrementWarningFraction = 0.9;

}  // namespace

// Depends on its arguments alone, so thresholds and findings can be tried with made-up maps and
// tables. The current connection count is looked up in status, its limit in variables.
Overview mysql_overview_from(const StatusMap& status, const StatusMap& variables,
                             const std::vector<Table>& tables,
                             const std::optional<std::string>& database, bool digests_readable) {
  Overview overview;
  std::optional<std::int64_t> connected = mysql_status_number(status, "Threads_connected");
  std::optional<std::int64_t> limit = mysql_status_number(variables, "max_connections");
  std::optional<std::int64_t> waits = mysql_status_number(status, "Innodb_row_lock_current_waits");
  std::optional<std::int64_t> reads = mysql_status_number(status, "Innodb_buffer_pool_reads");
  std::optional<std::int64_t> requests =
      mysql_status_number(status, "Innodb_buffer_pool_read_requests");

  // At least one request is needed, as a divisor of zero has no ratio; the field then stays unset.
  if (reads && requests && *requests >= 1) {
    // Reads that went to disk are set against all read requests: 50 of 1000 gives 1 - 0.05 = 0.95.
    // More reads than requests would give a negative figure, which the clamp turns into 0.
    double ratio = 1.0 - static_cast<double>(*reads) / static_cast<double>(*requests);
    overview.cache_hit_ratio = std::clamp(ratio, 0.0, 1.0);
  }

  std::vector<Insight>& insights = overview.insights;
  // The threshold itself counts. With a limit of 151, 121 connections (0.801) raise the finding
  // and 120 (0.795) do not. Requiring a limit of at least 1 keeps the division valid.
  if (connected && limit && *limit >= 1 &&
      static_cast<double>(*connected) / static_cast<double>(*limit) >= kConnectionsWarningRatio) {
    Insight insight = insight_with_static_title(
        "mysql.connections", Severity::Warning, "Connections near the limit",
        "The server may refuse new connections. Check session lifetimes and application pool "
        "sizes.");
    insight = insight_evidence_number(std::move(insight), "Connected", *connected);
    insight = insight_evidence_number(std::move(insight), "Limit", *limit);
    insights.push_back(insight_with_view(std::move(insight), "sessions"));
  }
  if (waits && *waits >= 1) {
    Insight insight = insight_with_static_title(
        "mysql.lock_waits", Severity::Warning, "Transactions are waiting for row locks",
        "Open Locks to see the waiting transactions and their blockers.");
    insight = insight_evidence_number(std::move(insight), "Waiting", *waits);
    insights.push_back(insight_with_view(std::move(insight), "locks"));
  }
  for (const Table& table : tables) {
    // Other engines are passed over, since the hidden row identifier the text speaks of belongs to
    // InnoDB.
    if (table.engine == "InnoDB" && !table.has_primary_key) {
      Insight insight = insight_with_title(
          "mysql.no_primary_key", Severity::Warning,
          table.schema + "." + table.name + " has no primary key",
          "InnoDB uses a hidden row identifier. An explicit primary key makes row identification "
          "and replication more predictable.");
      insight = insight_evidence_number(std::move(insight), "Rows (estimated)", table.rows);
      insights.push_back(insight_with_view(std::move(insight), "tables"));
    }
    // Tested independently of the primary key, so one table can yield both findings. The
    // comparison is strict: a fraction of exactly 0.9 raises nothing, 0.91 does.
    if (table.auto_increment &&
        table.auto_increment->used_fraction > kAutoIncrementWarningFraction) {
      Insight insight = insight_with_title(
          "mysql.auto_increment", Severity::Warning,
          table.schema + "." + table.name + " is near its ID limit",
          "The next generated value is close to the column type's maximum. Review the type "
          "before inserts start failing.");
      insight =
          insight_evidence(std::move(insight), "Next", std::to_string(table.auto_increment->next));
      insight = insight_evidence(std::move(insight), "Maximum",
                                 std::to_string(table.auto_increment->max));
      insights.push_back(insight_with_view(std::move(insight), "tables"));
    }
  }
  if (!digests_readable)
    insights.push_back(insight_with_static_title(
        "mysql.statement_statistics", Severity::Info, "Statement statistics unavailable",
        "Enable performance_schema and grant access to statement digests to use the Queries "
        "view."));
  // Sorting waits until the last finding is in. One added below this line would stay at the end
  // whatever its severity.
  sort_insights(insights);

  overview.database = database;
  overview.uptime_seconds = mysql_status_number(status, "Uptime");
  overview.connections = connected;
  overview.running = mysql_status_number(status, "Threads_running");
  overview.max_connections = limit;
  overview.questions = mysql_status_number(status, "Questions");
  overview.slow_queries = mysql_status_number(status, "Slow_queries");
  overview.row_lock_waits = waits;
  overview.buffer_pool_bytes = mysql_status_number(variables, "innodb_buffer_pool_size");
  // Sums data and indexes over the tables passed in, so the total covers just what the tables view
  // listed.
  for (const Table& table : tables) overview.database_bytes += table.data_bytes + table.index_bytes;
  overview.tables = tables.size();
  return overview;
}

json::Value overview_to_json(const Overview& overview) {
  json::Array insights;
  for (const Insight& insight : overview.insights) insights.push_back(insight_to_value(insight));
  // The keys are the report's contract with its reader. A missing hit ratio is written as null
  // rather than left out, and the key stays present.
  return json::Object{
      {"database", optional_text(overview.database)},
      {"uptime_seconds", optional_int(overview.uptime_seconds)},
      {"connections", optional_int(overview.connections)},
      {"running", optional_int(overview.running)},
      {"max_connections", optional_int(overview.max_connections)},
      {"questions", optional_int(overview.questions)},
      {"slow_queries", optional_int(overview.slow_queries)},
      {"row_lock_waits", optional_int(overview.row_lock_waits)},
      {"buffer_pool_bytes", optional_int(overview.buffer_pool_bytes)},
      {"cache_hit_ratio",
       overview.cache_hit_ratio ? finite_or_null(*overview.cache_hit_ratio) : json::Value(nullptr)},
      {"database_bytes", overview.database_bytes},
      {"tables", overview.tables},
      {"insights", std::move(insights)}};
}

// Gathers the inputs in two steps, each with its own connection. A failure in either one fails the
// whole view, so no partial overview is returned.
Result<json::Value> mysql_overview_view(MysqlSession& session) {
  // Declared outside the block because they must outlive the connection that fills them.
  StatusMap status, variables;
  {
    // Given back before the table list takes its own, so the overview never holds two of
    // the pool's connections at once.
    PooledConnection connection = TAVOLK_TRY(session.pool_conn());
    // One deadline spans both queries, so a slow status query leaves less time for the variables.
    Deadline deadline = session.view_deadline();
    status = TAVOLK_TRY(mysql_global_status(*connection, deadline));
    variables = TAVOLK_TRY(mysql_global_variables(
        *connection, {"max_connections", "innodb_buffer_pool_size"}, deadline));
  }
  // Borrows from the pool itself. If this call moved into the block above, overviews running side
  // by side could each hold one connection while waiting for a second, and none would finish.
  std::vector<Table> tables = TAVOLK_TRY(mysql_tables_view(session));
  return overview_to_json(mysql_overview_from(status, variables, tables, session.database(),
                                              session.settings().digests_readable));
}

}  // namespace tavolk::mysql
