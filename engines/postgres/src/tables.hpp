// The tables view: the user tables of the database, largest first, with sizes, row counts,
// scan and write activity, vacuum and analyze history and transaction-ID age.
//
// Thread safety: the fetching function uses the connection it is given, which the caller
// holds; the rest are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

struct Table {
  std::string schema;
  std::string name;
  std::int64_t rows = 0;
  std::int64_t dead_rows = 0;
  std::int64_t total_bytes = 0;
  std::int64_t table_bytes = 0;
  std::int64_t index_bytes = 0;
  std::int64_t toast_bytes = 0;  // what the total holds beyond table and indexes, never below 0
  std::int64_t seq_scans = 0;
  std::int64_t seq_rows_read = 0;
  std::optional<std::int64_t> index_scans;
  std::int64_t inserts = 0;
  std::int64_t updates = 0;
  std::int64_t hot_updates = 0;
  std::int64_t deletes = 0;
  std::int64_t modified_since_analyze = 0;
  std::optional<double> last_vacuum_seconds;
  std::optional<double> last_analyze_seconds;
  std::int64_t vacuum_count = 0;
  std::int64_t autovacuum_count = 0;
  std::int32_t xid_age = 0;
  bool has_primary_key = false;
};

// The sizes are read at slightly different moments, so their difference can come out
// negative; that is shown as 0.
std::int64_t toast_bytes(std::int64_t total_bytes, std::int64_t table_bytes,
                         std::int64_t index_bytes);

// One row of the tables statement; nothing when a required column is NULL (the table went
// away while the statement ran).
Expected<std::optional<Table>, ClientError> postgres_table_row(const Rows& rows, int row);

// At most this many tables are listed, the largest first.
inline constexpr int kTablesLimit = 1000;

// {"tables": [...], "truncated": B}, every key of every table present; truncated when more
// tables than kTablesLimit exist.
json::Value tables_to_json(const std::vector<Table>& tables, bool truncated = false);

// The report of the "tables" view.
Result<json::Value> postgres_load_tables(PgClient& client);

extern const std::string_view kTablesQuery;

}  // namespace tavolk::postgres
