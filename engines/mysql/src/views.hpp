// The views of a MySQL session: each reads its rows on one pooled connection into plain
// records, and every derived figure (blockers, coverage, headroom, findings) is a pure
// function of those records, so the tests check the rules on tables of rows.
//
// Thread safety: the view functions take the session, which may be shared; the pure
// functions have no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "session.hpp"
#include "tavolk/core/insight.hpp"
#include "tavolk/core/json/value.hpp"
#include "values.hpp"

namespace tavolk::mysql {

// ---- sessions and locks ----

struct SessionRow {
  std::uint64_t id = 0;
  std::string user;
  std::string host;
  std::optional<std::string> db;
  std::string command;
  std::optional<std::int64_t> seconds;
  std::optional<std::string> state;
  std::optional<std::string> query;
  std::optional<std::int64_t> transaction_seconds;
  std::optional<std::int64_t> rows_locked;
  std::optional<std::int64_t> rows_modified;
  bool idle_in_transaction = false;
  std::vector<std::uint64_t> blocked_by;
};

struct RowWait {
  std::uint64_t waiting_id = 0;
  std::optional<std::string> waiting_query;
  std::optional<std::int64_t> wait_seconds;
  std::optional<std::string> table;
  std::optional<std::string> index;
  std::optional<std::string> lock_mode;
  std::uint64_t blocking_id = 0;
  std::optional<std::string> blocking_query;
  std::optional<std::string> blocking_command;
  std::optional<std::string> blocking_user;
  std::optional<std::int64_t> blocking_transaction_seconds;
};

struct MetadataWait {
  std::optional<std::uint64_t> waiting_id;
  std::optional<std::string> waiting_query;
  std::string object;
  std::string lock_type;
  std::optional<std::int64_t> wait_seconds;
  std::vector<std::uint64_t> holders;
};

extern const std::string_view kProcessListStatement;
extern const std::string_view kProcessListFallbackStatement;
extern const std::string_view kRowWaitsPerformanceSchemaStatement;
extern const std::string_view kRowWaitsInformationSchemaStatement;
extern const std::string_view kMetadataWaitsStatement;
extern const std::string_view kTransactionsErrorPrefix;
extern const std::string_view kMysql8LockMessage;

SessionRow mysql_session_from_row(const Row& row, const std::vector<RowWait>& waits);
RowWait mysql_row_wait_from_row(const Row& row);
MetadataWait mysql_metadata_wait_from_row(const Row& row);
// "3,5, 9" -> [3, 5, 9]; pieces that are not unsigned numbers are skipped.
std::vector<std::uint64_t> parse_holders(const std::optional<std::string>& cell);

// Which row-wait statement a session runs: the statement, or the fixed MySQL 8 message
// when the session can read neither source.
struct RowWaitChoice {
  std::optional<std::string_view> statement;
  std::optional<std::string_view> refusal;
};
RowWaitChoice mysql_row_wait_choice(bool lock_waits_readable, const ServerInfo& server);

json::Value sessions_to_json(const std::vector<SessionRow>& sessions,
                             const std::optional<std::string>& locks_error,
                             const std::optional<std::string>& transactions_error);
json::Value locks_to_json(const std::vector<RowWait>& row_waits,
                          const std::vector<MetadataWait>& metadata_waits, bool metadata_available,
                          const std::optional<std::string>& row_error);

Result<json::Value> mysql_sessions_view(MysqlSession& session);
Result<json::Value> mysql_locks_view(MysqlSession& session);

// ---- queries ----

std::string mysql_queries_statement(const ServerInfo& server);
json::Value queries_from_rows(const std::vector<Row>& rows);
Result<json::Value> mysql_queries_view(MysqlSession& session);

// ---- tables and indexes ----

struct AutoIncrement {
  std::string column;
  std::string column_type;
  std::uint64_t next = 0;
  std::uint64_t max = 0;
  double used_fraction = 0;
};

struct Table {
  std::string schema;
  std::string name;
  std::optional<std::string> engine;
  std::int64_t rows = 0;
  std::int64_t data_bytes = 0;
  std::int64_t index_bytes = 0;
  std::int64_t free_bytes = 0;
  bool has_primary_key = false;
  std::optional<AutoIncrement> auto_increment;
  std::optional<std::int64_t> reads;
  std::optional<std::int64_t> writes;
  std::optional<std::string> updated;
};

struct Index {
  std::string schema;
  std::string table;
  std::string name;
  bool unique = false;
  std::string kind;
  std::vector<std::string> columns;
  std::optional<std::int64_t> cardinality;
  std::optional<std::int64_t> reads;
  std::optional<std::string> covered_by;
};

// `seed` with `value` mixed in: a hash of several texts, taken one after another.
inline std::size_t hash_combined(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2));
}

std::string mysql_quote_identifier(std::string_view name);
std::optional<std::uint64_t> auto_increment_type_max(std::string_view column_type);
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
bool mysql_index_covered(const Index& a, const Index& b);
std::string mysql_tables_statement(const std::optional<std::string>& database);
std::string mysql_table_io_statement(const std::optional<std::string>& database);
std::string mysql_index_statement(const std::optional<std::string>& database);
std::string mysql_index_usage_statement(const std::optional<std::string>& database);
Table mysql_table_from_row(const Row& row);
void apply_table_io(std::vector<Table>& tables, const std::vector<Row>& io_rows);
using IndexKey = std::tuple<std::string, std::string, std::string>;
std::map<IndexKey, Index> indexes_from_rows(const std::vector<Row>& rows);
void apply_index_usage(std::map<IndexKey, Index>& indexes, const std::vector<Row>& usage_rows);
std::vector<Index> indexes_with_coverage(const std::map<IndexKey, Index>& indexes);
json::Value tables_to_json(const std::vector<Table>& tables);
json::Value indexes_to_json(const std::vector<Index>& indexes, bool usage_available);

Result<std::vector<Table>> mysql_tables_view(MysqlSession& session);
Result<json::Value> mysql_indexes_view(MysqlSession& session);

// ---- InnoDB and replication ----

std::vector<std::pair<std::string, std::string>> innodb_metrics(const StatusMap& status);
std::string_view mysql_replication_statement(const ServerInfo& server);
json::Value mysql_channel_from_row(const std::vector<std::string>& columns, const Row& row);
Result<json::Value> mysql_innodb_view(MysqlSession& session);
Result<json::Value> mysql_replication_view(MysqlSession& session);

// ---- overview ----

struct Overview {
  std::optional<std::string> database;
  std::optional<std::int64_t> uptime_seconds;
  std::optional<std::int64_t> connections;
  std::optional<std::int64_t> running;
  std::optional<std::int64_t> max_connections;
  std::optional<std::int64_t> questions;
  std::optional<std::int64_t> slow_queries;
  std::optional<std::int64_t> row_lock_waits;
  std::optional<std::int64_t> buffer_pool_bytes;
  std::optional<double> cache_hit_ratio;
  std::int64_t database_bytes = 0;
  std::uint64_t tables = 0;
  std::vector<Insight> insights;
};

// The overview from what it read: the status and variables maps and the table list.
Overview mysql_overview_from(const StatusMap& status, const StatusMap& variables,
                             const std::vector<Table>& tables,
                             const std::optional<std::string>& database, bool digests_readable);
json::Value overview_to_json(const Overview& overview);
Result<json::Value> mysql_overview_view(MysqlSession& session);

// ---- metric series ----

SeriesSample mysql_series_from_status(const StatusMap& status);

// At least as many bytes as the compact text of `value`, and exactly as many when its texts
// need no escape: a text is its plain runs (json::plain_run_length) and six bytes for every
// other byte, a number as long as the writer writes one at most. A report's text is written
// into that much room made at once: grown by doubling, a text of 48 MiB (the escapes 8 MiB of
// rows can become) would hold 96 MiB while it moves.
std::size_t compact_text_bound(const json::Value& value);

// A JSON number for a double, null when it is not finite.
json::Value finite_or_null(double value);
json::Value optional_text(const std::optional<std::string>& text);
json::Value optional_int(const std::optional<std::int64_t>& value);

}  // namespace tavolk::mysql
