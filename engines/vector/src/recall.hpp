// The Recall report (view "recall"): the recall benchmark on one collection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/vector_store/database.hpp"

namespace tavolk::vector {

// The recall view's bounds on the number of queries, so one request stays affordable.
inline constexpr std::size_t kMinRecallSample = 10;
inline constexpr std::size_t kMaxRecallSample = 1000;
inline constexpr std::size_t kDefaultRecallSample = 100;

// The collection the parameters name, else the first with two live vectors, else the
// first; InvalidInput "the database has no collections" when there is none.
Result<std::string> recall_collection(const vector_store::Database& database,
                                      const json::Value& params);
// "sample" when it is a non-negative integer, clamped to 10..1000; otherwise 100.
std::size_t recall_sample(const json::Value& params);
// The ef list: 8 to 256 in powers of two, plus the collection's own ef_search, ascending.
std::vector<std::size_t> recall_efs(std::uint64_t ef_search);
// What ends a benchmark before it finishes: its deadline, or the session's stop signal.
struct RecallEnd {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
};
inline constexpr std::string_view kRecallLimitText =
    "The recall benchmark did not finish within 2 minutes. Choose a smaller sample.";
inline constexpr std::string_view kRecallClosedText =
    "The recall benchmark stopped because the connection was closed.";

// Runs the benchmark and answers the report. Every ef of the list is searched with at most
// the collection's live count, which finds the same neighbours as any larger one; the report
// names the ef of the list. Between two queries it looks at `end`: past the deadline it fails
// with Query kRecallLimitText, once stopped with Query kRecallClosedText.
Result<json::Value> vector_run_recall(const vector_store::OpenedDatabase& opened,
                                      const std::string& name, std::size_t sample,
                                      const RecallEnd& end = {});

}  // namespace tavolk::vector
