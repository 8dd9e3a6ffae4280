// The Recall report (view "recall"): the recall benchmark on one collection.
#pragma once

#include <cstddef>
#include <string>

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
// Runs the benchmark and answers the report.
Result<json::Value> vector_run_recall(const vector_store::OpenedDatabase& opened,
                                      const std::string& name, std::size_t sample);

}  // namespace tavolk::vector
