// The queries view: the statements pg_stat_statements recorded for the connected database,
// ordered by a sort key from a fixed list, with totals over all of them and the age of the
// statistics.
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

// Named apart from the console's Statement.
namespace queries {

struct Statement {
  std::optional<std::int64_t> queryid;
  std::optional<std::string> user;
  std::string query;  // as the extension stores it, whole; "" when it cannot read its texts
  std::int64_t calls = 0;
  std::int64_t rows = 0;
  double total_ms = 0;
  double mean_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  double stddev_ms = 0;
  double share = 0;  // of the total time of all statements of the database
  std::optional<double> cache_hit_ratio;
  std::int64_t read_bytes = 0;
  std::int64_t temp_bytes = 0;
};

struct Queries {
  std::string sort;
  std::int64_t tracked = 0;
  std::int64_t total_calls = 0;
  double total_ms = 0;
  std::optional<double> stats_reset_seconds;
  std::vector<Statement> statements;
};

}  // namespace queries

// The statement for this server and sort key: the time columns by version (the "exec"
// names from 130000 on), the order from the fixed table of sort keys; nothing for any other
// key. The limit is bound as $1. `schema` is the extension's.
std::optional<std::string> queries_statement_text(std::int32_t server_version_num,
                                                  std::string_view schema, std::string_view sort);
// Since 14 the extension reports when its statistics were reset.
inline constexpr std::int32_t kStatsResetVersion = 140000;
std::string stats_reset_statement(std::string_view schema);

// One row of the statements query; nothing when a required number is NULL. A NULL query
// text (the extension could not read its text file) gives "".
Expected<std::optional<queries::Statement>, ClientError> postgres_statement_row(const Rows& rows,
                                                                                int row);

json::Value queries_to_json(const queries::Queries& report);

// The report of the "queries" view. `sort` is one of the accepted keys (the dispatcher
// refuses others), `limit` within 1 to 500; `schema` is the extension's.
Result<json::Value> postgres_load_queries(PgClient& client, std::int32_t server_version_num,
                                          std::string_view schema, std::string_view sort,
                                          std::int64_t limit);

}  // namespace tavolk::postgres
