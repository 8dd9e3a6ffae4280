// The reports behind the session's views: overview, indices, mappings, documents, shards,
// nodes and access. Every request goes through opensearch_send under the view's deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "results.hpp"
#include "session.hpp"

namespace tavolk::opensearch {

// Lines of one _cat answer shown; the rest is cut and the table says so.
inline constexpr std::size_t kMaxCatRows = 200;
inline constexpr std::size_t kMaxMappingRows = 1000;
inline constexpr int kMaxMappingDepth = 16;
// The mappings table's text stops at this many response caps: its rows repeat the index name
// and every ancestor's name, so without a bound of its own it could grow with the product of
// two server lists. A table of rows whose texts together stay within it is never cut.
inline constexpr std::size_t kMappingAnswerCaps = 4;
// Role lookups of the access view: one request each, one after another.
inline constexpr std::size_t kMaxAccessRoles = 16;

// One view's requests: the session and the time they all share.
struct ViewContext {
  const OpenSearchSession& session;
  std::chrono::steady_clock::time_point deadline;
  // Set when a request ran into the deadline: the view fails with its limit's text even
  // where it would otherwise turn a failed request into a warning.
  bool expired = false;

  Result<json::Value> request(const PathSegments& path, const QueryPairs& query,
                              const json::Object* body = nullptr);
};

// The report of view `id` as compact JSON text, what the command layer sends on; UnknownView
// for an id that is not one of the seven. The overview and the mappings table are written
// straight from their answers' trees; the other reports are built as values and written.
Result<std::string> opensearch_view_body(ViewContext& context, const std::string& id,
                                         const json::Value& params);
// The report of one of the views built as a value (indices, documents, shards, nodes, access).
Result<json::Value> opensearch_view_value(ViewContext& context, const std::string& id,
                                          const json::Value& params);

Result<json::Object> opensearch_cat_table(ViewContext& context, const PathSegments& path,
                                          std::string_view columns, const QueryPairs& extra);
Result<json::Object> opensearch_list_indices(ViewContext& context);
// What the overview takes of the index listing: its row count and whether it was cut, from the
// same request, without the rows' cells.
struct IndexCount {
  std::uint64_t rows = 0;
  bool truncated = false;
};
Result<IndexCount> opensearch_count_indices(ViewContext& context);
// True for a permission or action group that writes data or administers the cluster.
bool opensearch_is_write_action(std::string_view name);

}  // namespace tavolk::opensearch
