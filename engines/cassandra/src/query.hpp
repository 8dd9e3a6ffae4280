// The one routine every statement of the engine goes through: one CQL statement at
// LOCAL_ONE, read page by page (128 rows) up to a row limit, every cell formatted as text,
// bounded by a total time limit, a per-page request limit, a cap on the raw row data
// received (every row of every page counts, also those the limit drops) and a cap on the
// JSON built. The answer is {columns, row_count, rows, truncated}.
//
// Thread safety: any number of runs may share one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "connection.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::cassandra {

struct QueryLimits {
  std::chrono::milliseconds total{10'000};
  std::chrono::milliseconds request{8'000};  // each page request
  std::uint64_t raw_bytes = 8 * 1024 * 1024;
  std::uint64_t json_bytes = 8 * 1024 * 1024;
  std::uint32_t page_size = 128;
  // An outer deadline (a view's, the connect's) that ends the run earlier; its passing
  // fails the run with the total limit's text, which the caller words as its own.
  std::optional<std::chrono::steady_clock::time_point> until;
};

inline constexpr std::string_view kQueryTimeoutText =
    "Cassandra query exceeded 10 seconds. The server may continue executing it.";
inline constexpr std::string_view kRawCapText =
    "Cassandra result exceeds 8 MiB; select fewer columns or rows";
inline constexpr std::string_view kJsonCapText = "Formatted Cassandra result exceeds 8 MiB";
inline constexpr std::string_view kNotRowsText = "Result is not of Rows kind";
// A statement whose reply or rows would pass the request's memory budget (request_budget.hpp)
// fails with this text, `refusal` being the budget's own words.
std::string cassandra_over_budget_text(std::string_view refusal);

// Runs `cql` (sent as given) and keeps at most `limit` rows. Fails with Query and the texts
// above, the request time-out's text, or the server's or decoder's message. A stop request
// ends the wait at once with Query "" (the caller words it); the server is not told. The
// rows are kept only while their compact text fits the JSON cap, which is counted, never
// written.
Result<json::Value> cassandra_run_query(CqlConnection& connection, const std::string& cql,
                                        std::uint64_t limit, const QueryLimits& limits = {},
                                        std::stop_token stop = {});
// The same run written as one statement into `answer` as its pages arrive, with no value
// per cell; it fails as cassandra_run_query does, and leaves `answer` to be dropped then.
Result<void> cassandra_write_query(CqlConnection& connection, const std::string& cql,
                                   std::uint64_t limit, ConsoleAnswerWriter& answer,
                                   const QueryLimits& limits = {}, std::stop_token stop = {});

}  // namespace tavolk::cassandra
