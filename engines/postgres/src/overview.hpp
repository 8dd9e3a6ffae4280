// The overview view: how the database is doing right now (size, uptime, connections against
// the limit, cache hit ratio, transaction and deadlock counters) and its health findings.
//
// The findings are made in two steps: `fetch_overview_checks` runs the statements of the
// checks, and `overview_findings` turns the overview and those rows into the sorted list;
// every threshold lives in the second, a pure function.
//
// Thread safety: the fetching functions use the connection they are given, which the caller
// holds; the rest are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "indexes.hpp"
#include "session.hpp"
#include "tavolk/core/insight.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

// Counts of client backends, without the backend that counts them.
struct Connections {
  std::int64_t total = 0;
  std::int32_t max = 0;  // max_connections
  std::int64_t active = 0;
  std::int64_t idle = 0;
  std::int64_t idle_in_transaction = 0;
  std::int64_t waiting_on_locks = 0;
  std::int64_t blocked = 0;
};

struct Overview {
  std::string database;
  std::int64_t database_size_bytes = 0;
  double uptime_seconds = 0;
  Connections connections;
  std::optional<double> cache_hit_ratio;  // absent before the first block access
  std::int64_t commits = 0;
  std::int64_t rollbacks = 0;
  std::int64_t deadlocks = 0;
  std::int64_t temp_bytes = 0;
  std::optional<double> longest_transaction_seconds;
  std::vector<Insight> insights;
};

// The rows the checks read, one member per check that sends a statement.
struct BlockedSessionRow {
  std::int32_t pid = 0;
  std::vector<std::int32_t> blocked_by;
  std::string application;
  std::optional<double> wait_seconds;
};
struct IdleInTransactionRow {
  std::int32_t pid = 0;
  std::string application;
  double idle_seconds = 0;
};
struct SequentialScanRow {
  std::string table;
  std::int64_t seq_scans = 0;
  std::int64_t index_scans = 0;
  std::int64_t live_rows = 0;
  std::int64_t rows_read = 0;
};
struct DeadRowsRow {
  std::string table;
  std::int64_t dead_rows = 0;
  std::int64_t live_rows = 0;
  std::optional<std::string> last_vacuum;  // as the server prints the timestamp
};
struct UnusedIndexRow {
  std::string index;
  std::string table;
  std::int64_t size_bytes = 0;
};
struct TopQueryRow {
  std::string kind;                  // "slow" or "dominant"
  std::optional<std::string> query;  // NULL when the extension cannot read its text file
  std::int64_t calls = 0;
  double total_ms = 0;
  double mean_ms = 0;
  double all_ms = 0;
};
struct OverviewChecks {
  std::optional<BlockedSessionRow> blocked;
  std::optional<IdleInTransactionRow> idle_in_transaction;
  std::vector<SequentialScanRow> sequential_scans;
  std::optional<DeadRowsRow> dead_rows;
  std::vector<UnusedIndexRow> unused_indexes;
  std::vector<ForeignKey> unindexed_foreign_keys;
  std::vector<std::string> invalid_indexes;
  std::vector<std::string> tables_without_primary_key;
  std::int32_t wraparound_age = 0;
  std::optional<std::vector<TopQueryRow>> top_queries;  // absent without pg_stat_statements
  std::vector<Insight> vector_insights;                 // in the vectors report's order
};

// What the "Query" evidence shows for a statement whose text the server could not read.
inline constexpr std::string_view kQueryTextUnavailable = "(query text not available)";

// "{} s", "{} min {} s", "{} h {} min" or "{} d {} h" of whole seconds; negative or NaN
// counts as 0.
std::string format_duration(double seconds);
// "12, 34".
std::string join_process_ids(const std::vector<std::int32_t>& pids);

// The findings of the overview and the rows of its checks, in check order and then sorted
// by severity.
std::vector<Insight> overview_findings(const Overview& overview, std::int64_t block_accesses,
                                       const OverviewChecks& checks);

// Runs the statements of the checks one after another (the blocked-sessions statement only
// when the overview counted blocked sessions, the top queries only with pg_stat_statements,
// the vectors report only with pgvector). The first failure ends it.
Result<OverviewChecks> fetch_overview_checks(PgClient& client, const Capabilities& capabilities,
                                             const Overview& overview);
Result<std::vector<Insight>> postgres_overview_findings(PgClient& client,
                                                        const Capabilities& capabilities,
                                                        const Overview& overview,
                                                        std::int64_t block_accesses);

json::Value overview_to_json(const Overview& overview);

// The report of the "overview" view.
Result<json::Value> postgres_load_overview(PgClient& client, const Capabilities& capabilities);

// The statement of the top-queries check for this server; `schema` is the extension's.
std::string top_queries_statement(std::int32_t server_version_num, std::string_view schema);

// Every statement the overview sends on a server with these capabilities, in order (the
// blocked-sessions statement only `with_blocked`), leaving out those of the vectors report.
std::vector<std::string> overview_statements(const Capabilities& capabilities, bool with_blocked);

}  // namespace tavolk::postgres
