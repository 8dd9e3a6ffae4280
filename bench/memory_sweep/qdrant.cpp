// The Qdrant engine's cases: a fake server answering every request of the connect, the views
// and the console at the 8 MiB response cap, in each dense shape. It lists 25 collections c00 to
// c24 among entries of the shape that sort after them, and answers each collection's
// information, the cluster and the points operations of c00.
#include <string>
#include <vector>

#include "json_shapes.hpp"
#include "tavolk/qdrant/qdrant.hpp"

namespace tavolk::bench::sweep {
namespace {

using json_shapes::members;
using json_shapes::rows;
using json_shapes::value;

constexpr std::size_t kBody = (8u << 20) - 4096;
constexpr int kCellDepth = 120;
constexpr int kCollections = 25;

std::string collection_name(int i) {
  return "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

// The collection list: the 25 collections, then entries of the shape whose names sort after
// theirs (in the escapes shape names the name check refuses, which the list leaves out; in the
// long-names shape a catalogue of 100,000 names of 50 bytes and more).
std::string collection_list(const std::string& shape) {
  std::string listed;
  for (int i = 0; i < kCollections; ++i) listed += R"({"name":")" + collection_name(i) + R"("},)";
  const std::string entries =
      rows(shape == kLongNames ? 100'000 : 20'000, kBody - listed.size() - 64, shape, kCellDepth,
           [&](std::size_t i, const std::string& cell) {
             if (shape == kEscapes)
               return R"({"name":"\u0001)" + std::to_string(i) + R"(","v":)" + cell + "}";
             if (shape == kLongNames)
               return R"({"name":"z)" + std::to_string(i) + std::string(50, 'n') + R"(","v":)" +
                      cell + "}";
             return R"({"name":"z)" + std::to_string(i) + R"(","v":)" + cell + "}";
           });
  return R"({"status":"ok","time":0.001,"result":{"collections":[)" + listed + entries.substr(1) +
         "}}";
}

// One collection's information: its optimizer status, named dense vectors, a sparse vector,
// its HNSW configuration and 1000 payload indexes, each holding the shape (in the long-names
// shape the vectors' and fields' names are long).
std::string collection_info(const std::string& shape) {
  const bool long_names = shape == kLongNames;
  const std::string vectors =
      members(1000, kBody / 4, shape, kCellDepth, [&](std::size_t i, const std::string& cell) {
        return "\"v" + std::to_string(i) + (long_names ? std::string(2000, 'n') : "") +
               R"(":{"size":4,"distance":"Cosine","on_disk":)" + cell + "}";
      });
  const std::string fields =
      members(1000, kBody / 4, shape, kCellDepth, [&](std::size_t i, const std::string& cell) {
        return "\"f" + std::to_string(i) + (long_names ? std::string(2000, 'n') : "") +
               R"(":{"data_type":"keyword","points":1,"params":)" + cell + "}";
      });
  return R"({"status":"ok","time":0.001,"result":{"status":"green","optimizer_status":)" +
         value(shape, kBody / 4, kCellDepth) +
         R"(,"points_count":100,"indexed_vectors_count":100,"segments_count":2,)"
         R"("config":{"params":{"vectors":)" +
         vectors + R"(,"sparse_vectors":{"s":{"index":{"on_disk":false}}}},"hnsw_config":)" +
         value(shape, kBody / 4 - 1024, kCellDepth) +
         R"(,"quantization_config":null},"payload_schema":)" + fields + "}}";
}

// The points of a scroll, query or retrieve: 1001 points whose payloads hold the shape (in the
// long-names shape under one long key each).
std::string points(const std::string& shape) {
  const std::string key = shape == kLongNames ? std::string(8000, 'k') : "v";
  return rows(1001, kBody - 256, shape, kCellDepth, [&](std::size_t i, const std::string& cell) {
    return R"({"id":)" + std::to_string(i) + R"(,"score":1.0,"payload":{")" + key + R"(":)" + cell +
           "}}";
  });
}

std::unique_ptr<Server> qdrant_server(const std::string& shape) {
  auto server = std::make_unique<json_shapes::JsonServer>();
  server->serve("GET", "/",
                R"({"title":"qdrant - vector search engine","version":"1.12.0","sweep":)" +
                    value(shape, kBody, kCellDepth) + "}");
  server->serve("GET", "/collections", collection_list(shape));
  auto info = std::make_shared<const std::string>(collection_info(shape));
  for (int i = 0; i < kCollections; ++i)
    server->serve("GET", "/collections/" + collection_name(i), info);
  server->serve("GET", "/cluster",
                R"({"status":"ok","time":0.001,"result":{"status":"enabled","peer_id":1,"sweep":)" +
                    value(shape, kBody, kCellDepth) + "}}");
  const std::string listed = points(shape);
  server->serve("POST", "/collections/c00/points/scroll",
                R"({"status":"ok","time":0.001,"result":{"points":)" + listed +
                    R"(,"next_page_offset":1001}})");
  server->serve("POST", "/collections/c00/points/query",
                R"({"status":"ok","time":0.001,"result":{"points":)" + listed + "}}");
  server->serve("POST", "/collections/c00/points",
                R"({"status":"ok","time":0.001,"result":)" + listed + "}");
  server->serve("POST", "/collections/c00/points/count",
                R"({"status":"ok","time":0.001,"result":{"count":100},"sweep":)" +
                    value(shape, kBody, kCellDepth) + "}");
  return server;
}

std::vector<Case> qdrant_cases() {
  std::string ids;
  for (int i = 0; i < 1000; ++i) ids += (i ? "," : "") + std::to_string(i);
  return json_shapes::each_shape({
      .engine = "qdrant",
      // Twenty collections' information, each at the cap, read by one overview.
      .quick = kDenseObjects,
      .serve = qdrant_server,
      .open = opener<qdrant::QdrantConnector>(EngineKind::Qdrant),
      .params = R"({"collection":"c00"})",
      .console =
          {
              R"({"collection":"c00","operation":"scroll","limit":1000})",
              R"({"collection":"c00","operation":"query","query":[0.1,0.2,0.3,0.4],"limit":1000})",
              R"({"collection":"c00","operation":"count"})",
              R"({"collection":"c00","operation":"retrieve","ids":[)" + ids + "]}",
          },
  });
}

}  // namespace

TAVOLK_SWEEP_CASES(qdrant_cases);

}  // namespace tavolk::bench::sweep
