// The Overview report (views "overview" and "index"): file facts, totals, one row per
// collection and the findings over the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavolk/core/insight.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/vector_store/database.hpp"

namespace tavolk::vector {

// One collection row, from the store's statistics.
struct CollectionInfo {
  std::string name;
  std::uint32_t dim = 0;
  std::string metric;        // "cosine", "l2", "dot"
  std::string quantization;  // "f32", "int8"
  std::uint64_t live = 0;
  std::uint64_t deleted = 0;
  std::uint64_t m = 0;
  std::uint64_t ef_construction = 0;
  std::uint64_t ef_search = 0;
  std::vector<std::uint64_t> nodes_per_layer;
  double avg_degree = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t vector_bytes = 0;
  std::uint64_t graph_bytes = 0;
  std::uint64_t metadata_bytes = 0;
};

// One row per collection, in name order.
std::vector<CollectionInfo> vector_list_collections(const vector_store::Database& database);
// The unreachable, deleted and sparse-graph findings, critical first.
std::vector<Insight> vector_insights(const std::vector<CollectionInfo>& rows);
// Seconds from `modified` to `now`, or null when `modified` lies after `now`.
json::Value modified_seconds(vector_store::FileTime modified, vector_store::FileTime now);
// The whole report of one opening; `display_path` is the session's path as shown.
json::Value overview_report(const vector_store::OpenedDatabase& opened,
                            const std::string& display_path,
                            const std::vector<CollectionInfo>& rows, vector_store::FileTime now);

}  // namespace tavolk::vector
