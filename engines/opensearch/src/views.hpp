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

// The report of view `id`; UnknownView for an id that is not one of the seven.
Result<json::Value> opensearch_view_body(ViewContext& context, const std::string& id,
                                         const json::Value& params);

Result<json::Object> opensearch_cat_table(ViewContext& context, const PathSegments& path,
                                          std::string_view columns, const QueryPairs& extra);
Result<json::Object> opensearch_list_indices(ViewContext& context);
void opensearch_flatten_mapping(const std::string& index, const std::string& prefix,
                                const json::Value* properties, std::vector<Row>& rows, int depth);
// True for a permission or action group that writes data or administers the cluster.
bool opensearch_is_write_action(std::string_view name);

}  // namespace tavolk::opensearch
