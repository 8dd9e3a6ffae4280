/*
 * Builds the overview report of one Postgres database as JSON: its sizes and counters, its
 * connections, and a list of findings with severity and evidence. postgres_load_overview fills an
 * Overview from two statements, then hands it to postgres_overview_findings, which runs the checks
 * through fetch_overview_checks and turns the rows into insights with overview_findings. The
 * numbers have to be loaded first, because the count of blocked sessions decides whether a check
 * runs and several findings read the Overview directly. Fetching and judging are kept apart, so
 * overview_findings works on plain data without a connection. Some limits sit in the WHERE clauses
 * and others in the constants, so changing a threshold may mean looking in both places.
 */
#include "overview.hpp"

#include <cmath>
#include <limits>

#include "tavolk/core/findings.hpp"
#include "vectors.hpp"
#include "view_support.hpp"

namespace tavolk::postgres {

namespace {

// Columns are read by position in postgres_load_overview, so their order here must match the
// indexes there. The uptime is cast to float8 and the setting to int because they are read with
// float8() and int32().
constexpr std::string_view kTotalsQuery =
    "SELECT current_database(), pg_database_size(current_database()),\n"
    "       extract(epoch FROM now() - pg_postmaster_start_time())::float8,\n"
    "       current_setting('max_connections')::int,\n"
    "       blks_hit, blks_read, xact_commit, xact_rollback, deadlocks, temp_bytes\n"
    "FROM pg_stat_database WHERE datname = current_database()";

// Counts client backends other than this connection, so the view does not report itself. The LIKE
// pattern also takes in "idle in transaction (aborted)". The last column is NULL when no counted
// session has a transaction open, which is why it is read as an optional.
constexpr std::string_view kConnectionsQuery =
    "SELECT count(*),\n"
    "       count(*) FILTER (WHERE state = 'active'),\n"
    "       count(*) FILTER (WHERE state = 'idle'),\n"
    "       count(*) FILTER (WHERE state LIKE 'idle in transaction%'),\n"
    "       count(*) FILTER (WHERE wait_event_type = 'Lock'),\n"
    "       count(*) FILTER (WHERE cardinality(pg_blocking_pids(pid)) > 0),\n"
    "       max(extract(epoch FROM now() - xact_start))::float8\n"
    "FROM pg_stat_activity\n"
    "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()";

// Sorted by query start, so the first row is the blocked session whose query began earliest;
// fetch_overview_checks reads that row as the longest wait.
constexpr std::string_view kBlockedQuery =
    "SELECT pid, pg_blocking_pids(pid), coalesce(application_name, ''),\n"
    "       extract(epoch FROM now() - query_start)::float8\n"
    "FROM pg_stat_activity\n"
    "WHERE cardinality(pg_blocking_pids(pid)) > 0\n"
    "ORDER BY query_start LIMIT 5";

// The one-minute floor keeps short pauses between statements out of the report. The oldest state
// change sorts first, so the single row is the session idle for longest.
constexpr std::string_view kIdleInTransactionQuery =
    "SELECT pid, coalesce(application_name, ''), extract(epoch FROM now() - state_change)::float8\n"
    "FROM pg_stat_activity\n"
    "WHERE state LIKE 'idle in transaction%' AND now() - state_change > interval '1 minute'\n"
    "ORDER BY state_change LIMIT 1";

// Picks large tables that are scanned sequentially more often than through an index. idx_scan is
// NULL for a table without indexes, and coalesce turns that into 0 so that such a table can still
// match.
constexpr std::string_view kSequentialScansQuery =
    "SELECT relname, seq_scan, coalesce(idx_scan, 0), n_live_tup, seq_tup_read\n"
    "FROM pg_stat_user_tables\n"
    "WHERE n_live_tup > 100000 AND seq_scan > 50 AND seq_scan > coalesce(idx_scan, 0)\n"
    "ORDER BY seq_tup_read DESC LIMIT 2";

// Needs both an absolute and a relative excess: 30,000 dead rows match beside 100,000 live ones
// (limit 20,000) but not beside 200,000 (limit 40,000). greatest() ignores NULL arguments, so the
// last column is NULL only if neither a manual nor an automatic vacuum is recorded.
constexpr std::string_view kDeadRowsQuery =
    "SELECT relname, n_dead_tup, n_live_tup, greatest(last_vacuum, last_autovacuum)::text\n"
    "FROM pg_stat_user_tables\n"
    "WHERE n_dead_tup > 10000 AND n_dead_tup > 0.2 * n_live_tup\n"
    "ORDER BY n_dead_tup DESC LIMIT 1";

// Unique and primary key indexes are left out because they enforce a constraint even if no query
// scans them.
constexpr std::string_view kUnusedIndexesQuery =
    "SELECT s.indexrelname, s.relname, pg_relation_size(s.indexrelid)\n"
    "FROM pg_stat_user_indexes s JOIN pg_index i USING (indexrelid)\n"
    "WHERE s.idx_scan = 0 AND NOT i.indisunique AND NOT i.indisprimary\n"
    "ORDER BY pg_relation_size(s.indexrelid) DESC LIMIT 5";

// The regclass cast prints the name as the search path requires it, with the schema added when the
// plain name would not find the index.
constexpr std::string_view kInvalidIndexesQuery =
    "SELECT indexrelid::regclass::text FROM pg_index WHERE NOT indisvalid ORDER BY 1 LIMIT 5";

// Tables with the most live rows come first, so the limit of five keeps the largest ones.
constexpr std::string_view kNoPrimaryKeyQuery =
    "SELECT s.schemaname || '.' || s.relname FROM pg_stat_user_tables s\n"
    "WHERE NOT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = s.relid AND i.indisprimary)\n"
    "ORDER BY s.n_live_tup DESC LIMIT 5";

// age() counts the transactions since the database's oldest unfrozen transaction id. The result is
// a 32-bit integer, matching the int32() read in fetch_overview_checks.
constexpr std::string_view kWraparoundQuery =
    "SELECT age(datfrozenxid) FROM pg_database WHERE datname = current_database()";

// pg_stat_statements renamed its time columns in 13.
constexpr std::int32_t kExecColumnsVersion = 130000;

// The thresholds of the checks.
constexpr double kIdleCriticalSeconds = 600;
// In seconds and exclusive: a transaction open for exactly 300 s gives no finding, and one open
// for exactly 3600 s is still a warning.
constexpr double kLongTransactionSeconds = 300;
constexpr double kLongTransactionCriticalSeconds = 3600;
// A fraction of max_connections, and inclusive, unlike the duration limits: with a limit of 100,
// 80 sessions give a warning and 95 a critical finding.
constexpr double kConnectionsWarning = 0.8;
constexpr double kConnectionsCritical = 0.95;
// A fraction from 0 to 1; only a ratio strictly below it is reported.
constexpr double kCacheHitRatioWarning = 0.95;
// Below this many block accesses the ratio says nothing yet.
constexpr std::int64_t kCacheHitMinimumAccesses = 100000;
// Rows in the referencing table from which a missing index is a warning and not just information.
constexpr std::int64_t kForeignKeyWarningRows = 10000;
// Caps the evidence lines only; the title still counts the whole list of keys.
constexpr std::size_t kForeignKeyEvidence = 4;
// Measured in transactions, as age() returns them. Both ages fit in an int32, whose largest value
// is 2,147,483,647.
constexpr std::int32_t kWraparoundWarningAge = 1000000000;
constexpr std::int32_t kWraparoundCriticalAge = 1500000000;
// 2^31, half of the 32-bit transaction id space and the furthest distance at which ids can still
// be compared as older or newer. It is a double so that the division for the percentage keeps its
// fraction.
constexpr double kTransactionIdSpace = 2147483648.0;
// Compared with the mean time of a query that already passed the 250 ms filter in
// top_queries_statement; between the two limits the finding is only information.
constexpr double kSlowQueryWarningMs = 1000;

// "s" or "es" after the noun unless the count is exactly 1.
std::string plural(std::int64_t count, std::string_view suffix) {
  // Zero takes the suffix too, so a count of 0 reads as a plural.
  return count == 1 ? std::string() : std::string(suffix);
}

// Builds a title from its parts: 3, "index", "es" and " never used" give "3 indexes never used",
// while a count of 1 gives "1 index never used". `rest` has to bring its own leading space.
std::string count_title(std::int64_t count, std::string_view noun, std::string_view suffix,
                        std::string_view rest) {
  return int_to_string(count) + " " + std::string(noun) + plural(count, suffix) + std::string(rest);
}

}  // namespace

// Shows the two largest fitting units and cuts off the remainder without rounding: 59.9 gives "59
// s", 3725 gives "1 h 2 min" and 90061 gives "1 d 1 h". Zero, negative values and NaN fail the
// comparison with 0 and give "0 s".
std::string format_duration(double seconds) {
  std::uint64_t s = 0;
  if (seconds > 0) {
    // 2^64 as a double; anything at or beyond it is shown as the largest count.
    constexpr double kLimit = 18446744073709551616.0;
    // Converting a double that does not fit the target integer is undefined behaviour in C++, so
    // the cast runs only below the limit. Infinity also takes the first branch.
    s = seconds >= kLimit ? std::numeric_limits<std::uint64_t>::max()
                          : static_cast<std::uint64_t>(seconds);
  }
  auto text = [](std::uint64_t a, std::string_view unit_a, std::uint64_t b,
                 std::string_view unit_b) {
    return std::to_string(a) + " " + std::string(unit_a) + " " + std::to_string(b) + " " +
           std::string(unit_b);
  };
  // The tests run from the smallest unit up, so each return may rely on `s` having reached the
  // unit it divides by.
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return text(s / 60, "min", s % 60, "s");
  if (s < 86400) return text(s / 3600, "h", (s % 3600) / 60, "min");
  return text(s / 86400, "d", (s % 86400) / 3600, "h");
}

// Gives a text such as "4211, 4380" and keeps the order in which the server listed the blockers.
std::string join_process_ids(const std::vector<std::int32_t>& pids) {
  std::vector<std::string> texts;
  texts.reserve(pids.size());
  for (std::int32_t pid : pids) texts.push_back(std::to_string(pid));
  return join_texts(texts, ", ");
}

// Turns the loaded numbers and check rows into insights without touching the connection. The
// blocks are independent of each other, so several findings may appear for one cause, such as an
// idle session that also has the longest transaction. `block_accesses` is passed separately
// because Overview holds only the ratio, which does not tell how much traffic it is based on.
std::vector<Insight> overview_findings(const Overview& overview, std::int64_t block_accesses,
                                       const OverviewChecks& checks) {
  std::vector<Insight> found;
  const Connections& connections = overview.connections;

  // The count and the row come from different statements, and the wait may have ended between
  // them. Without a row there is nothing to show as evidence, so the finding is left out even if
  // the count is above 0.
  if (connections.blocked > 0 && checks.blocked) {
    const BlockedSessionRow& row = *checks.blocked;
    Insight insight = insight_with_title(
        "postgres.blocked_sessions", Severity::Critical,
        count_title(connections.blocked, "session", "s", " waiting on locks held by others"),
        "Blocked sessions wait until the blocking transaction commits or rolls back. Locks shows "
        "who waits for whom.");
    // The seconds run from the start of the blocked query, and a missing start time is shown as "0
    // s".
    insight = insight_evidence(std::move(insight), "Longest wait",
                               format_duration(row.wait_seconds.value_or(0)));
    insight = insight_evidence_pid(std::move(insight), "Blocked process", row.pid);
    insight = insight_evidence_display(std::move(insight), "Application", row.application);
    insight = insight_evidence(std::move(insight), "Blocked by", join_process_ids(row.blocked_by));
    found.push_back(insight_with_view(std::move(insight), "locks"));
  }

  // The query has already applied the one-minute floor, so a row being present is enough for a
  // finding; only the severity is decided here.
  if (checks.idle_in_transaction) {
    const IdleInTransactionRow& row = *checks.idle_in_transaction;
    Insight insight = insight_with_static_title(
        "postgres.idle_in_transaction",
        row.idle_seconds > kIdleCriticalSeconds ? Severity::Critical : Severity::Warning,
        "A session is idle inside an open transaction",
        "Open transactions keep their locks and stop vacuum from removing dead rows. Usually an "
        "application forgot to commit.");
    insight = insight_evidence(std::move(insight), "Idle for", format_duration(row.idle_seconds));
    insight = insight_evidence_pid(std::move(insight), "Process", row.pid);
    insight = insight_evidence_display(std::move(insight), "Application", row.application);
    found.push_back(insight_with_view(std::move(insight), "sessions"));
  }

  // The value is absent when no other client session had a transaction open. The pointer-like test
  // must come first, as reading an empty optional is undefined.
  if (overview.longest_transaction_seconds &&
      *overview.longest_transaction_seconds > kLongTransactionSeconds) {
    double seconds = *overview.longest_transaction_seconds;
    Insight insight = insight_with_title(
        "postgres.long_transaction",
        seconds > kLongTransactionCriticalSeconds ? Severity::Critical : Severity::Warning,
        "A transaction has been open for " + format_duration(seconds),
        "Long transactions hold locks and prevent vacuum from cleaning up rows changed since "
        "they started.");
    insight = insight_evidence(std::move(insight), "Open for", format_duration(seconds));
    found.push_back(insight_with_view(std::move(insight), "sessions"));
  }

  {
    // A maximum below 2 becomes 1.0, which rules out a division by zero. With 85 sessions and a
    // maximum of 100 the usage is 0.85, a warning titled "85% of max_connections in use".
    double limit = connections.max >= 2 ? static_cast<double>(connections.max) : 1.0;
    double usage = static_cast<double>(connections.total) / limit;
    if (usage >= kConnectionsWarning) {
      Insight insight = insight_with_title(
          "postgres.connection_limit",
          usage >= kConnectionsCritical ? Severity::Critical : Severity::Warning,
          format_fixed(usage * 100, 0) + "% of max_connections in use",
          "New connections fail once the limit is reached. A connection pooler usually helps "
          "more than raising the limit.");
      insight = insight_evidence(
          std::move(insight), "Connections",
          std::to_string(connections.total) + " of " + std::to_string(connections.max));
      found.push_back(insight_with_view(std::move(insight), "sessions"));
    }
  }

  // Three conditions guard this finding: a ratio exists, it is low, and it rests on enough
  // accesses. A new server with 600 hits in 1,000 accesses has a ratio of 0.6 but is not reported
  // yet.
  if (overview.cache_hit_ratio && *overview.cache_hit_ratio < kCacheHitRatioWarning &&
      block_accesses > kCacheHitMinimumAccesses) {
    double ratio = *overview.cache_hit_ratio;
    Insight insight = insight_with_title(
        "postgres.cache_hit_ratio", Severity::Warning,
        "Only " + format_fixed(ratio * 100, 1) + "% of reads are served from memory",
        "Most reads go to disk. The working set may not fit in shared_buffers, or queries scan "
        "more data than they need.");
    // One more decimal than in the title, so a ratio close to the limit can still be told apart
    // from it.
    found.push_back(insight_evidence(std::move(insight), "Cache hit ratio",
                                     format_fixed(ratio * 100, 2) + "%"));
  }

  // One finding per table, so the LIMIT of the query also bounds how many of these appear.
  for (const auto& row : checks.sequential_scans) {
    Insight insight = insight_with_title(
        "postgres.seq_scans_on_large_table", Severity::Warning,
        row.table + " is mostly read with sequential scans",
        "Every sequential scan reads the whole table. A query filtering on an unindexed column "
        "is the usual cause.");
    insight = insight_evidence_display(std::move(insight), "Table", row.table);
    insight = insight_evidence(std::move(insight), "Rows", group_thousands(row.live_rows));
    insight =
        insight_evidence(std::move(insight), "Sequential scans", group_thousands(row.seq_scans));
    insight = insight_evidence(std::move(insight), "Index scans", group_thousands(row.index_scans));
    insight =
        insight_evidence(std::move(insight), "Rows read by scans", group_thousands(row.rows_read));
    found.push_back(insight_with_view(std::move(insight), "tables"));
  }

  if (checks.dead_rows) {
    const DeadRowsRow& row = *checks.dead_rows;
    // The query also matches a table with no live rows, since its dead rows then exceed 0.2 * 0.
    // Using at least 1.0 keeps the division defined. With 30,000 dead and 100,000 live rows the
    // title says "30% dead rows".
    double live = row.live_rows >= 2 ? static_cast<double>(row.live_rows) : 1.0;
    Insight insight = insight_with_title(
        "postgres.dead_tuples", Severity::Warning,
        row.table + " has " + format_fixed(static_cast<double>(row.dead_rows) * 100 / live, 0) +
            "% dead rows",
        "Dead rows take space and slow scans until vacuum removes them. Check autovacuum "
        "settings and long transactions.");
    insight = insight_evidence(std::move(insight), "Dead rows", group_thousands(row.dead_rows));
    insight = insight_evidence(std::move(insight), "Live rows", group_thousands(row.live_rows));
    // The time is already text from the server; "never" stands for a table with no recorded vacuum
    // of either kind.
    insight =
        insight_evidence(std::move(insight), "Last vacuum", row.last_vacuum.value_or("never"));
    found.push_back(insight_with_view(std::move(insight), "tables"));
  }

  if (!checks.unused_indexes.empty()) {
    auto n = static_cast<std::int64_t>(checks.unused_indexes.size());
    std::int64_t bytes = 0;
    // Adds up the sizes of the listed indexes, so the finding shows the space they take together
    // and then names them one by one.
    for (const auto& row : checks.unused_indexes) bytes += row.size_bytes;
    Insight insight = insight_with_title(
        "postgres.unused_indexes", Severity::Info,
        count_title(n, "index", "es", " never used since statistics were reset"),
        "Unused indexes slow down writes and take space. Check replicas and rare jobs before "
        "dropping them.");
    insight = insight_evidence(std::move(insight), "Size", format_size(bytes));
    for (const auto& row : checks.unused_indexes)
      insight = insight_evidence(std::move(insight), "Index", row.index + " on " + row.table);
    found.push_back(insight_with_view(std::move(insight), "indexes"));
  }

  if (!checks.unindexed_foreign_keys.empty()) {
    // The emptiness test above makes front() valid. The severity looks only at the first key, so
    // it depends on the order in which postgres_unindexed_foreign_keys returns the list.
    const auto& keys = checks.unindexed_foreign_keys;
    auto n = static_cast<std::int64_t>(keys.size());
    Insight insight = insight_with_title(
        "postgres.unindexed_foreign_keys",
        keys.front().table_rows >= kForeignKeyWarningRows ? Severity::Warning : Severity::Info,
        count_title(n, "foreign key", "s", " without an index"),
        "Deleting or updating a referenced row scans the whole referencing table, and joins on "
        "these columns cannot use an index.");
    // Stops at the shorter of the list and the evidence cap. The columns of a key are joined, so a
    // key over several columns takes one line.
    for (std::size_t i = 0; i < keys.size() && i < kForeignKeyEvidence; ++i)
      insight = insight_evidence(std::move(insight), "Foreign key",
                                 keys[i].table + " (" + join_texts(keys[i].columns, ", ") +
                                     ") \xE2\x86\x92 " + keys[i].references);
    found.push_back(insight_with_view(std::move(insight), "indexes"));
  }

  if (!checks.invalid_indexes.empty()) {
    auto n = static_cast<std::int64_t>(checks.invalid_indexes.size());
    Insight insight = insight_with_title(
        "postgres.invalid_indexes", Severity::Warning, count_title(n, "invalid index", "es", ""),
        "Usually left by a failed CREATE INDEX CONCURRENTLY. Postgres keeps updating them on "
        "every write but never uses them. Drop and build them again.");
    // Names go in as the query returned them, including a schema where the server added one.
    for (const auto& name : checks.invalid_indexes)
      insight = insight_evidence_display(std::move(insight), "Index", name);
    found.push_back(insight_with_view(std::move(insight), "indexes"));
  }

  if (!checks.tables_without_primary_key.empty()) {
    auto n = static_cast<std::int64_t>(checks.tables_without_primary_key.size());
    Insight insight = insight_with_title(
        "postgres.no_primary_key", Severity::Info,
        count_title(n, "table", "s", " without a primary key"),
        "Rows cannot be identified reliably: duplicates creep in, and logical replication cannot "
        "replicate updates and deletes.");
    for (const auto& name : checks.tables_without_primary_key)
      insight = insight_evidence_display(std::move(insight), "Table", name);
    found.push_back(insight_with_view(std::move(insight), "tables"));
  }

  // An age of 1,100,000,000 is above the warning limit and gives 1,100,000,000 / 2^31 = 0.512,
  // shown as "51% of the way to wraparound".
  if (checks.wraparound_age > kWraparoundWarningAge) {
    Insight insight = insight_with_title(
        "postgres.xid_wraparound",
        checks.wraparound_age > kWraparoundCriticalAge ? Severity::Critical : Severity::Warning,
        "Transaction IDs are " +
            format_fixed(checks.wraparound_age / kTransactionIdSpace * 100, 0) +
            "% of the way to wraparound",
        "Postgres stops accepting writes before transaction IDs wrap around. Vacuum has to "
        "freeze the oldest tables; check for long transactions and autovacuum that cannot keep "
        "up.");
    insight = insight_evidence(std::move(insight), "Oldest unfrozen transaction age",
                               group_thousands(checks.wraparound_age));
    found.push_back(insight_with_view(std::move(insight), "tables"));
  }

  // A counter since the last statistics reset and not a current state, which is why it stays at
  // information level however high it is.
  if (overview.deadlocks > 0) {
    Insight insight = insight_with_title(
        "postgres.deadlocks", Severity::Info,
        count_title(overview.deadlocks, "deadlock", "s", " since statistics were reset"),
        "Postgres resolved them by cancelling a transaction. Frequent deadlocks usually mean "
        "rows are locked in different orders.");
    found.push_back(insight_evidence_number(std::move(insight), "Deadlocks", overview.deadlocks));
  }

  // An absent list and an empty one mean different things. Absent says the extension was not there
  // to ask, which is a finding in itself; empty says it was asked and no query crossed the limits,
  // which adds nothing.
  if (!checks.top_queries) {
    found.push_back(insight_with_static_title(
        "postgres.no_pg_stat_statements", Severity::Info, "pg_stat_statements is not installed",
        "Without it Tavolk cannot show which queries take the most time. Add it to "
        "shared_preload_libraries and run CREATE EXTENSION pg_stat_statements."));
  } else {
    for (const auto& row : *checks.top_queries) {
      // Any kind other than "slow" is treated as dominant, so a third branch in
      // top_queries_statement would need its own case here. The division is defined for dominant
      // rows because their statement requires all_ms above 60000: 90,000 ms out of 150,000 ms
      // reads as "60% of query time".
      Insight insight =
          row.kind == "slow"
              ? insight_with_title(
                    "postgres.slow_query",
                    row.mean_ms > kSlowQueryWarningMs ? Severity::Warning : Severity::Info,
                    "A frequent query takes " + format_mean_time(row.mean_ms) + " on average",
                    "A query that runs often and takes this long is worth an EXPLAIN. Missing "
                    "indexes and large sorts are the usual causes.")
              : insight_with_title(
                    "postgres.dominant_query", Severity::Info,
                    "One query uses " + format_fixed(row.total_ms * 100 / row.all_ms, 0) +
                        "% of query time",
                    "Speeding up this single query helps more than anything else. Check its plan "
                    "with EXPLAIN.");
      insight = insight_evidence(
          std::move(insight), "Query",
          row.query ? compact_query(*row.query) : std::string(kQueryTextUnavailable));
      insight = insight_evidence(std::move(insight), "Calls", group_thousands(row.calls));
      insight = insight_evidence(std::move(insight), "Mean", format_mean_time(row.mean_ms));
      // The statistics are in milliseconds while format_duration takes seconds, so 90,000 ms is
      // shown as "1 min 30 s".
      insight = insight_evidence(std::move(insight), "Total", format_duration(row.total_ms / 1000));
      found.push_back(insight_with_view(std::move(insight), "queries"));
    }
  }

  // The vector insights arrive finished and are added before sorting, so they take their places
  // among the others and do not trail at the end.
  found.insert(found.end(), checks.vector_insights.begin(), checks.vector_insights.end());
  sort_insights(found);
  return found;
}

// Returns up to two rows, tagged by kind in the first column: the slowest frequent query and the
// one using more than half of the time. The sum is taken before the calls filter, so rarely run
// queries still count in the total. One query may qualify for both rows. Only the column names in
// the inner SELECT depend on the version; aliases hide the difference from the rest.
std::string top_queries_statement(std::int32_t server_version_num, std::string_view schema) {
  bool exec = server_version_num >= kExecColumnsVersion;
  std::string total(exec ? "total_exec_time" : "total_time");
  std::string mean(exec ? "mean_exec_time" : "mean_time");
  return "WITH s AS (\n"
         "    SELECT query, calls, " +
         total + " AS total_ms, " + mean +
         " AS mean_ms,\n"
         "           sum(" +
         total +
         ") OVER () AS all_ms\n"
         "    FROM " +
         in_schema(schema, "pg_stat_statements") +
         "\n"
         "    WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())\n"
         ")\n"
         "(SELECT 'slow', query, calls, total_ms, mean_ms, all_ms FROM s\n"
         " WHERE calls >= 20 AND mean_ms > 250 ORDER BY mean_ms DESC LIMIT 1)\n"
         "UNION ALL\n"
         "(SELECT 'dominant', query, calls, total_ms, mean_ms, all_ms FROM s\n"
         " WHERE calls >= 20 AND all_ms > 60000 AND total_ms > 0.5 * all_ms LIMIT 1)";
}

// Lists the statements in the order in which postgres_load_overview and fetch_overview_checks go
// through the same checks, so a check added there belongs here as well. `with_blocked` mirrors the
// condition on the blocked count, and the last statement depends on the extension. Statements of
// the vector report are not part of the list.
std::vector<std::string> overview_statements(const Capabilities& capabilities, bool with_blocked) {
  std::vector<std::string> out = {std::string(kTotalsQuery), std::string(kConnectionsQuery)};
  if (with_blocked) out.emplace_back(kBlockedQuery);
  for (std::string_view statement :
       {kIdleInTransactionQuery, kSequentialScansQuery, kDeadRowsQuery, kUnusedIndexesQuery,
        kForeignKeysQuery, kInvalidIndexesQuery, kNoPrimaryKeyQuery, kWraparoundQuery})
    out.emplace_back(statement);
  if (capabilities.has_pg_stat_statements)
    out.push_back(top_queries_statement(capabilities.server_version_num,
                                        capabilities.pg_stat_statements_schema));
  return out;
}

// Runs the checks one after another on the given connection and stores the rows without judging
// them. Most results live in their own block, so one is destroyed before the next statement runs.
// Column indexes follow the SELECT lists above. A check that finds nothing leaves its optional
// empty or its list without entries, which overview_findings reads as no finding, except for
// `top_queries`.
Result<OverviewChecks> fetch_overview_checks(PgClient& client, const Capabilities& capabilities,
                                             const Overview& overview) {
  OverviewChecks checks;
  // Skips the statement when the earlier count saw nobody blocked, which spares the server another
  // round of pg_blocking_pids calls.
  if (overview.connections.blocked > 0) {
    Rows rows = TAVOLK_PG_TRY(client.query(kBlockedQuery));
    // The session may have got its lock since it was counted, so an empty result is normal here
    // and not an error.
    if (rows.size() > 0) {
      BlockedSessionRow row;
      row.pid = TAVOLK_PG_TRY(rows.int32(0, 0));
      row.blocked_by = TAVOLK_PG_TRY(rows.int32_array(0, 1));
      row.application = TAVOLK_PG_TRY(rows.text(0, 2));
      row.wait_seconds = TAVOLK_PG_TRY(rows.optional_float8(0, 3));
      checks.blocked = std::move(row);
    }
  }
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kIdleInTransactionQuery));
    if (rows.size() > 0) {
      IdleInTransactionRow row;
      row.pid = TAVOLK_PG_TRY(rows.int32(0, 0));
      row.application = TAVOLK_PG_TRY(rows.text(0, 1));
      row.idle_seconds = TAVOLK_PG_TRY(rows.float8(0, 2));
      checks.idle_in_transaction = std::move(row);
    }
  }
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kSequentialScansQuery));
    for (int i = 0; i < rows.size(); ++i) {
      SequentialScanRow row;
      row.table = TAVOLK_PG_TRY(rows.text(i, 0));
      row.seq_scans = TAVOLK_PG_TRY(rows.int64(i, 1));
      row.index_scans = TAVOLK_PG_TRY(rows.int64(i, 2));
      row.live_rows = TAVOLK_PG_TRY(rows.int64(i, 3));
      row.rows_read = TAVOLK_PG_TRY(rows.int64(i, 4));
      checks.sequential_scans.push_back(std::move(row));
    }
  }
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kDeadRowsQuery));
    if (rows.size() > 0) {
      DeadRowsRow row;
      row.table = TAVOLK_PG_TRY(rows.text(0, 0));
      row.dead_rows = TAVOLK_PG_TRY(rows.int64(0, 1));
      row.live_rows = TAVOLK_PG_TRY(rows.int64(0, 2));
      row.last_vacuum = TAVOLK_PG_TRY(rows.optional_text(0, 3));
      checks.dead_rows = std::move(row);
    }
  }
  {
    // The skipped rows have to be caught before the size is read, because int64() has no way to
    // stand for a missing value. Descending order puts NULL first in Postgres, so such rows come
    // at the top and use up places of the limit.
    Rows rows = TAVOLK_PG_TRY(client.query(kUnusedIndexesQuery));
    for (int i = 0; i < rows.size(); ++i) {
      // An index dropped while the statement ran has no size any more.
      if (rows.is_null(i, 2)) continue;
      UnusedIndexRow row;
      row.index = TAVOLK_PG_TRY(rows.text(i, 0));
      row.table = TAVOLK_PG_TRY(rows.text(i, 1));
      row.size_bytes = TAVOLK_PG_TRY(rows.int64(i, 2));
      checks.unused_indexes.push_back(std::move(row));
    }
  }
  checks.unindexed_foreign_keys = TAVOLK_TRY(postgres_unindexed_foreign_keys(client));
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kInvalidIndexesQuery));
    for (int i = 0; i < rows.size(); ++i)
      checks.invalid_indexes.push_back(TAVOLK_PG_TRY(rows.text(i, 0)));
  }
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kNoPrimaryKeyQuery));
    for (int i = 0; i < rows.size(); ++i)
      checks.tables_without_primary_key.push_back(TAVOLK_PG_TRY(rows.text(i, 0)));
  }
  {
    // Uses query_one because the current database has exactly one row in pg_database; no row count
    // needs checking before the read.
    Rows rows = TAVOLK_PG_TRY(client.query_one(kWraparoundQuery));
    checks.wraparound_age = TAVOLK_PG_TRY(rows.int32(0, 0));
  }
  if (capabilities.has_pg_stat_statements) {
    Rows rows = TAVOLK_PG_TRY(client.query(top_queries_statement(
        capabilities.server_version_num, capabilities.pg_stat_statements_schema)));
    // Collected locally and assigned after the loop, so the optional is set even if no query
    // crossed the limits. Filling it only when rows exist would make overview_findings report the
    // extension as not installed.
    std::vector<TopQueryRow> top;
    for (int i = 0; i < rows.size(); ++i) {
      TopQueryRow row;
      row.kind = TAVOLK_PG_TRY(rows.text(i, 0));
      // The server answers NULL here when it cannot read its stored query texts.
      row.query = TAVOLK_PG_TRY(rows.optional_text(i, 1));
      row.calls = TAVOLK_PG_TRY(rows.int64(i, 2));
      row.total_ms = TAVOLK_PG_TRY(rows.float8(i, 3));
      row.mean_ms = TAVOLK_PG_TRY(rows.float8(i, 4));
      row.all_ms = TAVOLK_PG_TRY(rows.float8(i, 5));
      top.push_back(std::move(row));
    }
    checks.top_queries = std::move(top);
  }
  // Runs only if a pgvector version is known. The rest of the vector report is dropped; only its
  // insights are moved into the checks.
  if (capabilities.pgvector_version) {
    vectors::Vectors report =
        TAVOLK_TRY(postgres_load_vectors(client, capabilities, *capabilities.pgvector_version));
    checks.vector_insights = std::move(report.insights);
  }
  return checks;
}

// Joins the two halves, fetching and judging. `overview` must already hold the connection counts,
// deadlocks, longest transaction and cache ratio, since both halves read from it.
Result<std::vector<Insight>> postgres_overview_findings(PgClient& client,
                                                        const Capabilities& capabilities,
                                                        const Overview& overview,
                                                        std::int64_t block_accesses) {
  OverviewChecks checks = TAVOLK_TRY(fetch_overview_checks(client, capabilities, overview));
  return overview_findings(overview, block_accesses, checks);
}

// Writes the report with a fixed set of keys. Values that may be absent are written as a default
// json::Value instead of being left out, so a reader finds the same keys in every report.
json::Value overview_to_json(const Overview& overview) {
  const Connections& c = overview.connections;
  json::Object connections;
  connections.set("total", c.total);
  connections.set("max", c.max);
  connections.set("active", c.active);
  connections.set("idle", c.idle);
  connections.set("idle_in_transaction", c.idle_in_transaction);
  connections.set("waiting_on_locks", c.waiting_on_locks);
  connections.set("blocked", c.blocked);
  json::Array insights;
  insights.reserve(overview.insights.size());
  for (const auto& insight : overview.insights) insights.push_back(insight_to_value(insight));
  json::Object out;
  out.set("database", overview.database);
  out.set("database_size_bytes", overview.database_size_bytes);
  out.set("uptime_seconds", overview.uptime_seconds);
  out.set("connections", std::move(connections));
  out.set("cache_hit_ratio",
          overview.cache_hit_ratio ? json::Value(*overview.cache_hit_ratio) : json::Value());
  out.set("commits", overview.commits);
  out.set("rollbacks", overview.rollbacks);
  out.set("deadlocks", overview.deadlocks);
  out.set("temp_bytes", overview.temp_bytes);
  out.set("longest_transaction_seconds", overview.longest_transaction_seconds
                                             ? json::Value(*overview.longest_transaction_seconds)
                                             : json::Value());
  out.set("insights", std::move(insights));
  return json::Value(std::move(out));
}

// Entry point of the view. The Overview is filled in two steps, the second adding to the
// Connections whose maximum the first has set, and its insights come last because they are derived
// from those numbers.
Result<json::Value> postgres_load_overview(PgClient& client, const Capabilities& capabilities) {
  Overview overview;
  std::int64_t block_accesses = 0;
  {
    Rows rows = TAVOLK_PG_TRY(client.query_one(kTotalsQuery));
    overview.database = TAVOLK_PG_TRY(rows.text(0, 0));
    overview.database_size_bytes = TAVOLK_PG_TRY(rows.int64(0, 1));
    overview.uptime_seconds = TAVOLK_PG_TRY(rows.float8(0, 2));
    overview.connections.max = TAVOLK_PG_TRY(rows.int32(0, 3));
    std::int64_t hits = TAVOLK_PG_TRY(rows.int64(0, 4));
    std::int64_t reads = TAVOLK_PG_TRY(rows.int64(0, 5));
    overview.commits = TAVOLK_PG_TRY(rows.int64(0, 6));
    overview.rollbacks = TAVOLK_PG_TRY(rows.int64(0, 7));
    overview.deadlocks = TAVOLK_PG_TRY(rows.int64(0, 8));
    overview.temp_bytes = TAVOLK_PG_TRY(rows.int64(0, 9));
    // The ratio is set only if blocks were accessed, so a fresh database leaves it absent and
    // avoids 0 / 0. For example, 950,000 hits and 50,000 reads give 0.95, which is not below the
    // warning limit.
    block_accesses = hits + reads;
    if (block_accesses > 0)
      overview.cache_hit_ratio = static_cast<double>(hits) / static_cast<double>(block_accesses);
  }
  {
    Rows rows = TAVOLK_PG_TRY(client.query_one(kConnectionsQuery));
    Connections& c = overview.connections;
    c.total = TAVOLK_PG_TRY(rows.int64(0, 0));
    c.active = TAVOLK_PG_TRY(rows.int64(0, 1));
    c.idle = TAVOLK_PG_TRY(rows.int64(0, 2));
    c.idle_in_transaction = TAVOLK_PG_TRY(rows.int64(0, 3));
    c.waiting_on_locks = TAVOLK_PG_TRY(rows.int64(0, 4));
    c.blocked = TAVOLK_PG_TRY(rows.int64(0, 5));
    // Optional because max() over sessions without an open transaction is NULL; the absence is
    // carried into the findings and the JSON.
    overview.longest_transaction_seconds = TAVOLK_PG_TRY(rows.optional_float8(0, 6));
  }
  overview.insights =
      TAVOLK_TRY(postgres_overview_findings(client, capabilities, overview, block_accesses));
  return overview_to_json(overview);
}

}  // namespace tavolk::postgres
