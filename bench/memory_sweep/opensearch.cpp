// The OpenSearch engine's cases: a fake cluster answering every request of the connect, the
// views and the console at the 8 MiB response cap, in each dense shape, with one index "sweep".
#include <string>
#include <vector>

#include "json_shapes.hpp"
#include "tavolk/opensearch/opensearch.hpp"

namespace tavolk::bench::sweep {
namespace {

using json_shapes::rows;
using json_shapes::value;

// Just under the response cap, with room for an answer's own few bytes around its rows.
constexpr std::size_t kBody = (8u << 20) - 4096;
// The reader's depth, less the levels above the deepest value placed here.
constexpr int kCellDepth = 120;
constexpr int kRoles = 16;

std::string role_name(const std::string& shape, int i) {
  // Every request names its role: long names stay short enough for a URL.
  return "role-" + std::to_string(i) + (shape == kLongNames ? std::string(2000, 'r') : "");
}

// A _cat answer of 201 lines, each holding the shape in every column any _cat view reads; the
// index names pass the index-name rule (a long one in the long-names shape).
std::string cat_lines(const std::string& shape) {
  static const char* const kColumns[] = {
      "health", "status", "docs.count", "store.size",   "pri",        "rep",  "shard",
      "prirep", "state",  "docs",       "store",        "node",       "name", "version",
      "cpu",    "master", "node.role",  "heap.percent", "ram.percent"};
  const std::string index = shape == kLongNames ? "sweep-" + std::string(240, 'n') : "sweep";
  return rows(
      201, kBody, shape, kCellDepth,
      [&](std::size_t i, const std::string& cell) {
        std::string row = R"({"index":")" + index + std::to_string(i) + "\"";
        for (const char* column : kColumns) {
          row += ",\"";
          row += column;
          row += "\":";
          row += cell;
        }
        return row + "}";
      },
      std::size(kColumns));
}

// The mapping: in the long-names shape an index name and a parent field's name of 4 MiB in all,
// repeated in each of the parent's 1000 children's rows; otherwise 1001 fields whose
// definitions hold the shape.
std::string mapping(const std::string& shape) {
  if (shape == kLongNames) {
    std::string children;
    for (int i = 0; i < 1000; ++i)
      children +=
          (i ? "," : "") + std::string("\"c") + std::to_string(i) + R"(":{"type":"keyword"})";
    const std::string half((kBody - children.size()) / 2 - 64, 'n');
    return R"({")" + half + R"(":{"mappings":{"properties":{")" + half + R"(":{"properties":{)" +
           children + "}}}}}}";
  }
  const std::string fields = json_shapes::members(
      1001, kBody - 64, shape, kCellDepth, [](std::size_t i, const std::string& cell) {
        return "\"f" + std::to_string(i) + R"(":{"type":"keyword","meta":)" + cell + "}";
      });
  return R"({"sweep":{"mappings":{"properties":)" + fields + "}}}";
}

std::string search(const std::string& shape) {
  const std::string index = shape == kLongNames ? std::string(8000, 'n') : "sweep";
  return R"({"took":1,"timed_out":false,"hits":{"total":{"value":10000,"relation":"gte"},)"
         R"("hits":)" +
         rows(1001, kBody - 256, shape, kCellDepth,
              [&](std::size_t i, const std::string& cell) {
                return R"({"_index":")" + index + R"(","_id":")" + std::to_string(i) +
                       R"(","_score":1.0,"_source":{"v":)" + cell + "}}";
              }) +
         "}}";
}

// A role whose index permissions are 1000 entries of write actions on patterns of the shape.
std::string role(const std::string& shape, const std::string& name) {
  return R"({")" + name +
         R"(":{"cluster_permissions":["cluster_all","indices:data/write/bulk"],)"
         R"("index_permissions":)" +
         rows(1000, kBody - 256, shape, kCellDepth,
              [](std::size_t, const std::string& cell) {
                return R"({"index_patterns":[)" + cell +
                       R"(],"allowed_actions":["indices:data/write/index","write"]})";
              }) +
         "}}";
}

std::unique_ptr<Server> cluster(const std::string& shape) {
  auto server = std::make_unique<json_shapes::JsonServer>();
  server->serve("GET", "/",
                R"({"name":"sweep","cluster_name":"sweep","version":{"distribution":"opensearch",)"
                R"("number":"3.1.0"},"tagline":"The OpenSearch Project","sweep":)" +
                    value(shape, kBody, kCellDepth) + "}");
  server->serve("GET", "/_cluster/health",
                R"({"cluster_name":"sweep","status":"yellow","unassigned_shards":)" +
                    value(shape, kBody, kCellDepth) + "}");
  const std::string lines = cat_lines(shape);
  for (const char* path : {"/_cat/indices", "/_cat/shards/sweep", "/_cat/nodes"})
    server->serve("GET", path, lines);
  server->serve("GET", "/sweep/_mapping", mapping(shape));
  server->serve("POST", "/sweep/_search", search(shape));
  std::string roles;
  for (int i = 0; i < kRoles; ++i) roles += (i ? ",\"" : "\"") + role_name(shape, i) + "\"";
  server->serve("GET", "/_plugins/_security/authinfo",
                R"({"user_name":"sweep","roles":[)" + roles + R"(],"sweep":)" +
                    value(shape, kBody - roles.size(), kCellDepth) + "}");
  for (int i = 0; i < kRoles; ++i) {
    const std::string name = role_name(shape, i);
    server->serve("GET", "/_plugins/_security/api/roles/" + name, role(shape, name));
  }
  return server;
}

std::vector<Case> opensearch_cases() {
  return json_shapes::each_shape({
      .engine = "opensearch",
      // The mapping's rows repeat its two long names: the product the table is cut at.
      .quick = kLongNames,
      .serve = cluster,
      .open = opener<opensearch::OpenSearchConnector>(EngineKind::Opensearch),
      .params = R"({"index":"sweep"})",
      .console = {R"({"index":"sweep","size":1000})"},
  });
}

}  // namespace

TAVOLK_SWEEP_CASES(opensearch_cases);

}  // namespace tavolk::bench::sweep
