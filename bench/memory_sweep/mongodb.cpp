// The MongoDB engine's cases: the fake MongoDB server answering every command of the connect,
// the views and the console at the engine's read limit, the largest reply a server sends
// (16 MiB): batches of 50 documents of the shape at 320 KB each, and replies of one document of
// the shape (dbStats, serverStatus, collStats, count, explain). And a case of the engine's own:
// a server that sends every reply but the ping's compressed, declaring 1 GiB.
#include <bson/bson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json_shapes.hpp"
#include "tavolk/mongodb/mongodb.hpp"
#include "tavolk/testing/fake_mongodb.hpp"

namespace tavolk::bench::sweep {
namespace {

using testing::Document;
using testing::FakeMongoServer;
using testing::MongoCommand;
using testing::MongoReply;

// A document of a batch of 50 within the largest reply, and a reply of one document.
constexpr std::size_t kDocumentBytes = 320 * 1024;
constexpr std::size_t kReplyBytes = (16u << 20) - 64 * 1024;
constexpr int kDepth = 100;
constexpr int kCollections = 201;

// Appends members of `shape` to `document` until it holds about `bytes`:
//   escapes    strings of 0x01, written as six bytes each in Extended JSON
//   long-names one key of the whole size (the same in every document of a batch)
//   deep       arrays nested kDepth deep, side by side
//   numbers    Decimal128 values of 34 digits, which keep their text
//   objects    null members of distinct short keys, the densest objects
void fill(bson_t* document, const std::string& shape, std::size_t bytes) {
  if (shape == kEscapes) {
    const std::string text(bytes, '\x01');
    bson_append_utf8(document, "v", 1, text.data(), static_cast<int>(text.size()));
    return;
  }
  if (shape == kLongNames) {
    const std::string key(bytes, 'k');
    bson_append_int32(document, key.data(), static_cast<int>(key.size()), 1);
    return;
  }
  // The others are one array or object of members, `child`, filled until it holds the bytes.
  bson_t child;
  if (shape == kDenseObjects)
    BSON_APPEND_DOCUMENT_BEGIN(document, "v", &child);
  else
    BSON_APPEND_ARRAY_BEGIN(document, "v", &child);
  bson_t* nested = nullptr;
  if (shape == kDeep) {
    nested = bson_new();
    BSON_APPEND_INT32(nested, "0", 0);
    for (int level = 1; level < kDepth; ++level) {
      bson_t* outer = bson_new();
      bson_append_array(outer, "0", 1, nested);
      bson_destroy(nested);
      nested = outer;
    }
  }
  bson_decimal128_t number;
  bson_decimal128_from_string("1234567890123456789012345678901234E-6000", &number);
  for (std::size_t i = 0; child.len + 64 + (nested != nullptr ? nested->len : 0) < bytes; ++i) {
    char key[24];
    const int length = std::snprintf(key, sizeof key, shape == kDenseObjects ? "%zx" : "%zu", i);
    if (shape == kDeep)
      bson_append_array(&child, key, length, nested);
    else if (shape == kKeptNumbers)
      bson_append_decimal128(&child, key, length, &number);
    else
      bson_append_null(&child, key, length);
  }
  if (shape == kDenseObjects)
    bson_append_document_end(document, &child);
  else
    bson_append_array_end(document, &child);
  if (nested != nullptr) bson_destroy(nested);
}

// `count` documents {_id: i, ...} of the shape, each about kDocumentBytes.
std::vector<Document> documents(const std::string& shape, int count, const char* name = nullptr) {
  std::vector<Document> out;
  for (int i = 0; i < count; ++i) {
    bson_t* d = bson_new();
    BSON_APPEND_INT32(d, "_id", i);
    if (name != nullptr) {
      // An index definition: the fields the engine passes on, then the shape.
      BSON_APPEND_INT32(d, "v", 2);
      bson_t key;
      BSON_APPEND_DOCUMENT_BEGIN(d, "key", &key);
      BSON_APPEND_INT32(&key, "_id", 1);
      bson_append_document_end(d, &key);
      const std::string index = std::string(name) + std::to_string(i);
      BSON_APPEND_UTF8(d, "name", index.c_str());
    }
    fill(d, shape, kDocumentBytes);
    out.emplace_back(d);
  }
  return out;
}

// A command's reply of one document: `json` (its own fields) and the shape up to kReplyBytes.
Document reply(const std::string& shape, const char* json) {
  bson_error_t error;
  bson_t* d = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error);
  fill(d, shape, kReplyBytes - d->len);
  return Document(d);
}

class MongoServer final : public Server {
 public:
  explicit MongoServer(FakeMongoServer::Options options) : server_(std::move(options)) {}
  std::string where() const override { return std::to_string(server_.port()); }
  FakeMongoServer& fake() { return server_; }

 private:
  FakeMongoServer server_;
};

std::unique_ptr<Server> shaped_server(const std::string& shape) {
  auto server = std::make_unique<MongoServer>(FakeMongoServer::Options{});
  FakeMongoServer& fake = server->fake();
  fake.add_collection("test", "sweep", documents(shape, 101));
  fake.set_indexes("test", "sweep", documents(shape, 101, "index-"));
  // The collections view lists one more than it shows, and asks each for its statistics.
  for (int i = 1; i < kCollections; ++i)
    fake.add_collection("test", "c" + std::to_string(1000 + i), {});
  fake.set_current_operations(documents(shape, 101));
  fake.set_reply("dbStats", reply(shape, R"({"db": "test", "collections": 201, "objects": 101,
      "dataSize": 1.0, "storageSize": 1.0, "indexSize": 1.0, "ok": 1.0})"));
  fake.set_reply("serverStatus", reply(shape, R"({"uptime": 1.0, "connections": {"current": 900,
      "available": 100}, "mem": {"resident": 512}, "ok": 1.0})"));
  fake.set_reply("explain", reply(shape, R"({"queryPlanner": {"namespace": "test.sweep"},
      "ok": 1.0})"));
  const Document stats = reply(
      shape, R"({"count": 1, "storageSize": 1, "totalIndexSize": 1, "nindexes": 1, "ok": 1.0})");
  fake.on("collStats", [stats](const MongoCommand&) -> std::optional<MongoReply> {
    return MongoReply::ok(stats);
  });
  const Document counted = reply(shape, R"({"n": 101, "ok": 1.0})");
  fake.on("count", [counted](const MongoCommand&) -> std::optional<MongoReply> {
    return MongoReply::ok(counted);
  });
  return server;
}

// Every reply but the ping's compressed, declaring 1 GiB: what libmongoc would allocate and
// inflate were the replies not refused before it sees them.
std::unique_ptr<Server> compressing_server() {
  FakeMongoServer::Options options;
  options.compress = [](const MongoCommand& command) -> std::optional<std::int32_t> {
    if (command.name == "ping") return std::nullopt;
    return 1 << 30;
  };
  auto server = std::make_unique<MongoServer>(std::move(options));
  server->fake().add_collection("test", "sweep", documents(kEscapes, 3));
  return server;
}

std::vector<Case> mongodb_cases() {
  std::vector<Case> cases = json_shapes::each_shape({
      .engine = "mongodb",
      // Numbers that keep their text convert to the largest tree per byte of BSON.
      .quick = kKeptNumbers,
      .serve = shaped_server,
      .open = opener<mongodb::MongoConnector>(EngineKind::Mongodb),
      .params = R"({"collection":"sweep"})",
      .console = {R"({"find":"sweep","limit":1000})",
                  R"({"aggregate":"sweep","pipeline":[{"$match":{}}],"limit":1000})",
                  R"({"count":"sweep"})", R"({"explain":{"find":"sweep"}})"},
  });
  // The same requests of a server whose replies come compressed.
  Case compressed = cases.front();
  compressed.shape = "compressed";
  compressed.quick = false;
  compressed.serve = compressing_server;
  cases.push_back(std::move(compressed));
  return cases;
}

}  // namespace

TAVOLK_SWEEP_CASES(mongodb_cases);

}  // namespace tavolk::bench::sweep
