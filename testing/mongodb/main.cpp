// tavolk-fake-mongodb: the fake MongoDB server as a process of its own. Prints "port N" once
// it listens and serves until its standard input closes. User "tavolk" with password
// "peer-secret" in "admin".
//
//   tavolk-fake-mongodb        the fixed script of the check with the official Node.js driver:
//                              database "shop" with the collection "items" of 120 documents
//                              {_id: i, name: "item i"} for i = 0..119.
//   tavolk-fake-mongodb views  a shop database for the interface's screens: "orders" (120
//                              documents, three indexes), "customers" (24), the time-series
//                              collection "events" and the view "open_orders"; finds with a
//                              filter of plain field values return the documents equal on
//                              every field; current operations; server counters that grow
//                              with every serverStatus, and connections near their limit.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/testing/fake_mongodb.hpp"

namespace {

using tavolk::testing::Document;
using tavolk::testing::document_from_json;
using tavolk::testing::FakeMongoServer;
using tavolk::testing::MongoCommand;
using tavolk::testing::MongoReply;

void peer_script(FakeMongoServer& server) {
  std::vector<Document> items;
  for (int i = 0; i < 120; ++i) {
    // With 120 documents the collection is larger than the server's default batch of 101, so a
    // find that names no batchSize leaves 19 documents behind a cursor and needs a getMore.
    items.push_back(document_from_json("{\"_id\": " + std::to_string(i) + ", \"name\": \"item " +
                                       std::to_string(i) + "\"}"));
  }
  server.add_collection("shop", "items", std::move(items));
}

// Eight fixed hex digits and n padded to sixteen make the 24 digits an ObjectId needs; the 25th
// byte of the buffer is the terminator. For n = 1000 the result is "65f1c0de00000000000003e8".
std::string object_id(int n) {
  char text[25];
  std::snprintf(text, sizeof text, "65f1c0de%016x", n);
  return text;
}

std::vector<Document> orders() {
  // Five entries, two of them doubled, so i % 5 spreads the 120 orders as 24 open, 48 paid and 48
  // shipped.
  const char* statuses[] = {"open", "paid", "shipped", "paid", "shipped"};
  const char* cities[] = {"Lisbon", "Tartu", "Ghent", "Brno", "Bergen", "Porto"};
  std::vector<Document> list;
  for (int i = 0; i < 120; ++i) {
    // Spreads the totals over 1999 to 49998 cents without randomness, so each run serves the same
    // data. For i = 11, 87109 % 48000 = 39109, plus 1999 gives 41108, written as "411.08"; the "0"
    // put in front of cents below 10 keeps that from reading "411.8".
    const int cents = 1999 + (i * 7919) % 48000;
    char created[32];
    // The remainders keep each part valid and two digits wide: days 1 to 16, hours 8 to 17,
    // minutes 0 to 59. Order 17 gets 2026-12-02T15:41:00Z.
    std::snprintf(created, sizeof created, "2026-12-%02dT%02d:%02d:00Z", 1 + i % 16, 8 + i % 10,
                  (i * 13) % 60);
    // The customer reference is built with the same 1000 + index as the _id in customers(), so it
    // resolves: order 30 points to customer 1006. Each of the 24 customers gets five orders.
    // Change both places together.
    list.push_back(document_from_json(
        "{\"_id\": {\"$oid\": \"" + object_id(i) +
        "\"}, \"number\": " + std::to_string(10'000 + i) + ", \"customer\": {\"$oid\": \"" +
        object_id(1000 + i % 24) + "\"}, \"status\": \"" + statuses[i % 5] +
        "\", \"total\": {\"$numberDecimal\": \"" + std::to_string(cents / 100) + "." +
        (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100) +
        "\"}, \"lines\": " + std::to_string(1 + i % 4) + ", \"ship_to\": {\"city\": \"" +
        cities[i % 6] + "\", \"express\": " + (i % 3 == 0 ? "true" : "false") +
        "}, \"created\": {\"$date\": \"" + created + "\"}}"));
  }
  return list;
}

std::vector<Document> customers() {
  const char* names[] = {"Ana Sousa",      "Mart Tamm",   "Lotte Peeters",
                         "Jana Dvořáková", "Ingrid Berg", "Rui Costa"};
  std::vector<Document> list;
  for (int i = 0; i < 24; ++i) {
    // The ids start at 1000 to stay apart from the order ids, which run from 0 to 119, and
    // orders() counts on exactly this range.
    list.push_back(document_from_json("{\"_id\": {\"$oid\": \"" + object_id(1000 + i) +
                                      "\"}, \"name\": \"" + names[i % 6] + "\", \"tier\": \"" +
                                      (i % 4 == 0 ? "gold" : "standard") +
                                      "\", \"orders\": " + std::to_string(5 + i % 7) + "}"));
  }
  return list;
}

// The top-level field of `document` as a one-field document's canonical Extended JSON, or ""
// when the document has no such field: equal texts are equal values.
std::string field_text(const bson_t* document, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, document, key)) return {};
  // The JSON writer takes whole documents, not single values, so the field is first copied into a
  // document of its own under the same key.
  bson_t* one = bson_new();
  bson_append_iter(one, key, -1, &it);
  size_t length = 0;
  // Canonical form writes the type with the number, so an int32 1 and a double 1.0 give different
  // texts and do not count as equal. A filter value must have the type of the stored one.
  char* json = bson_as_canonical_extended_json(one, &length);
  std::string text(json, length);
  bson_free(json);
  bson_destroy(one);
  return text;
}

// A find with a non-empty filter: the documents equal to the filter on each of its fields,
// after skip and limit, in one batch. Operators ($gt, $in, ...) are not served.
std::optional<MongoReply> filtered_find(const std::map<std::string, std::vector<Document>>& data,
                                        const MongoCommand& command) {
  bson_iter_t it;
  bson_t filter;
  // No value means "not handled here": the server then falls back to its built-in find, which
  // serves the whole collection with skip, limit and batches.
  if (!bson_iter_init_find(&it, command.body.get(), "filter") || !BSON_ITER_HOLDS_DOCUMENT(&it))
    return std::nullopt;
  const std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
  bson_iter_document(&it, &length, &bytes);
  // `filter` is only a view of the bytes inside the command's body, so it is valid no longer than
  // `command` is.
  if (!bson_init_static(&filter, bytes, length) || bson_count_keys(&filter) == 0)
    return std::nullopt;
  std::vector<std::string> keys;
  bson_iter_t field;
  bson_iter_init(&field, &filter);
  while (bson_iter_next(&field)) {
    if (bson_iter_key(&field)[0] == '$')
      return MongoReply::error(2, "this server answers only filters of plain field values");
    keys.emplace_back(bson_iter_key(&field));
  }
  // A field that is absent or not a number counts as 0, which the loop below takes as nothing to
  // skip and no limit.
  const auto number = [&](const char* key) -> std::int64_t {
    bson_iter_t n;
    return bson_iter_init_find(&n, command.body.get(), key) && BSON_ITER_HOLDS_NUMBER(&n)
               ? bson_iter_as_int64(&n)
               : 0;
  };
  const std::int64_t skip = number("skip");
  const std::int64_t limit = number("limit");

  // The field is there because this function runs only as the handler for "find", and a command's
  // name is the first key of its body.
  bson_iter_init_find(&it, command.body.get(), "find");
  const std::string collection = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
  const auto found = data.find(collection);
  const std::vector<Document> none;
  // An unknown collection gives an empty batch instead of an error. `none` is a named object
  // because the reference needs something that lives until the end of the function.
  const std::vector<Document>& all = found != data.end() ? found->second : none;
  bson_t* reply = bson_new();
  bson_t cursor, batch;
  BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
  std::int64_t matched = 0;
  std::int64_t taken = 0;
  for (const Document& document : all) {
    bool equal = true;
    for (const std::string& key : keys)
      equal = equal && field_text(document.get(), key.c_str()) == field_text(&filter, key.c_str());
    // The short circuit makes `matched` count equal documents only. With skip 2 and limit 3,
    // matches 0 and 1 are passed over, 2, 3 and 4 are taken, and the next match ends the loop.
    if (!equal || matched++ < skip) continue;
    if (limit > 0 && taken >= limit) break;
    const std::string index = std::to_string(taken++);
    BSON_APPEND_DOCUMENT(&batch, index.c_str(), document.get());
  }
  // libbson wants the innermost child closed first: the array before further fields go into the
  // cursor, and the cursor before further fields go into the reply.
  bson_append_array_end(&cursor, &batch);
  // Cursor id 0 tells the client that nothing remains, so it sends no getMore.
  BSON_APPEND_INT64(&cursor, "id", 0);
  BSON_APPEND_UTF8(&cursor, "ns", (command.database + "." + collection).c_str());
  bson_append_document_end(reply, &cursor);
  BSON_APPEND_DOUBLE(reply, "ok", 1.0);
  return MongoReply::ok(Document(reply));
}

void views_script(FakeMongoServer& server) {
  // This data is used twice: copied into the server for the built-in commands and captured by the
  // find handler at the end, so filtered and unfiltered finds agree.
  const std::map<std::string, std::vector<Document>> data = {{"orders", orders()},
                                                             {"customers", customers()}};
  for (const auto& [name, documents] : data) server.add_collection("shop", name, documents);
  // The type string only shows up in listCollections. Both collections hold no documents, so a
  // find on them returns an empty batch.
  server.add_collection("shop", "events", {}, "timeseries");
  server.add_collection("shop", "open_orders", {}, "view");
  // The lists here, three and two entries long, have to agree with the "nindexes" values in the
  // collStats handler below.
  server.set_indexes(
      "shop", "orders",
      {document_from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"),
       document_from_json(
           R"({"v": 2, "key": {"status": 1, "created": -1}, "name": "status_1_created_-1"})"),
       document_from_json(
           R"({"v": 2, "key": {"customer": 1}, "name": "customer_1", "sparse": true})")});
  server.set_indexes(
      "shop", "customers",
      {document_from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"),
       document_from_json(R"({"v": 2, "key": {"name": 1}, "name": "name_1", "unique": true})")});
  // These are returned for an aggregate whose target is not a collection name, the form in which
  // clients ask for $currentOp.
  server.set_current_operations(
      {document_from_json(
           R"({"opid": 48213, "active": true, "op": "query", "ns": "shop.orders",
               "desc": "conn1187", "client": "10.0.4.17:51522", "secs_running": 3,
               "microsecs_running": {"$numberLong": "3402117"},
               "command": {"find": "orders", "filter": {"status": "open"}, "$db": "shop"},
               "planSummary": "IXSCAN { status: 1, created: -1 }", "waitingForLock": false})"),
       document_from_json(
           R"({"opid": 48240, "active": true, "op": "command", "ns": "shop.$cmd",
               "desc": "conn1203", "client": "10.0.4.22:40118", "secs_running": 0,
               "microsecs_running": {"$numberLong": "1820"},
               "command": {"aggregate": "customers", "pipeline": [{"$group": {"_id": "$tier"}}],
                           "$db": "shop"}, "waitingForLock": false})")});
  // The totals are the sums of the collStats figures below: 120 + 24 = 144 objects, 86016 + 20480
  // = 106496 bytes of storage and 73728 + 36864 = 110592 bytes of indexes.
  server.set_reply("dbStats", document_from_json(
                                  R"({"db": "shop", "collections": 4, "views": 1, "objects": 144,
                                      "dataSize": 61440.0, "storageSize": 106496.0,
                                      "indexSize": 110592.0, "ok": 1.0})"));
  // A handler is needed because the server answers collStats before it looks at set_reply
  // documents. Names without figures here return no value and get the built-in answer.
  server.on("collStats", [](const MongoCommand& command) -> std::optional<MongoReply> {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, command.body.get(), "collStats") || !BSON_ITER_HOLDS_UTF8(&it))
      return std::nullopt;
    const std::string name = bson_iter_utf8(&it, nullptr);
    if (name == "orders")
      return MongoReply::ok(document_from_json(
          R"({"ns": "shop.orders", "count": 120, "storageSize": 86016, "totalIndexSize": 73728,
              "nindexes": 3, "ok": 1.0})"));
    if (name == "customers")
      return MongoReply::ok(document_from_json(
          R"({"ns": "shop.customers", "count": 24, "storageSize": 20480, "totalIndexSize": 36864,
              "nindexes": 2, "ok": 1.0})"));
    return std::nullopt;
  });
  // Counters move between samples, as on a server with traffic.
  auto samples = std::make_shared<std::int64_t>(0);
  // The server copies a handler before each call, so the count sits behind a shared pointer; held
  // by value, it would start again from the same number each time.
  server.on("serverStatus", [samples](const MongoCommand&) -> std::optional<MongoReply> {
    const std::int64_t n = ++*samples;
    // The added remainder is at most `step`, so growth is uneven but a counter never falls. With
    // base 5000 and step 12, sample 1 gives 5000 + 12 + 7 = 5019 and sample 2 gives 5000 + 24 + 2
    // = 5026.
    const auto grown = [n](std::int64_t base, std::int64_t step) {
      return std::to_string(base + n * step + (n * n * 7) % (step + 1));
    };
    return MongoReply::ok(document_from_json(
        R"({"uptime": )" + std::to_string(86400 + n * 5) +
        R"(.0, "connections": {"current": 172, "available": 28}, "mem": {"resident": 1536},
            "opcounters": {"insert": )" +
        grown(5000, 12) + R"(, "query": )" + grown(90000, 140) + R"(, "update": )" +
        grown(12000, 30) + R"(, "delete": 310, "getmore": )" + grown(4000, 9) + R"(, "command": )" +
        grown(150000, 210) + R"(}, "network": {"bytesIn": )" + grown(7000000, 52000) +
        R"(, "bytesOut": )" + grown(41000000, 310000) + R"(}, "ok": 1.0})"));
  });
  // The map is captured by copy because the local one is gone once this function returns, while
  // the handler lives as long as the server.
  server.on("find", [data](const MongoCommand& command) { return filtered_find(data, command); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (argc > 2 || (!scenario.empty() && scenario != "views")) {
    std::fprintf(stderr, "usage: tavolk-fake-mongodb [views]\n");
    return 2;
  }
  FakeMongoServer::Options options;
  // With a user set, the server refuses everything but the handshake and sign-in commands until
  // the connection has signed in.
  options.user = FakeMongoServer::User{"tavolk", "peer-secret", "admin"};
  FakeMongoServer server(options);
  if (scenario == "views")
    views_script(server);
  else
    peer_script(server);
  // Printed only after the script has run, so a parent that waits for this line finds the data in
  // place.
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  // Output to a pipe is buffered in full; without the flush the parent would wait for a line that
  // stays in this process.
  std::fflush(stdout);
  // The server answers on its own thread, so this one just blocks. End of input leads to the
  // return, and the destructor of `server` then shuts it down.
  while (std::getchar() != EOF) {
  }
  return 0;
}
