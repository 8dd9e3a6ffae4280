// Collecting cursor documents: the count limit and `truncated`, the 8 MiB cap exactly and
// one byte over, a failure in a later batch, and numbers read from replies.
#include <cstring>
#include <thread>

#include "mongo_test_support.hpp"
#include "rows.hpp"

namespace tavolk::mongodb::testing {
namespace {

using RowsTest = MongoTest;

// Runs cursor_rows against the fake server and checks which documents come back, when the list is
// marked as cut, and which failures replace it. The usual order is start(), then collections or
// canned replies, then connect(), whose session supplies the database the command runs in. The
// find built here carries no limit of its own: its batch size decides how many getMores are
// needed, and the row limit is the last argument of cursor_rows. The closing test needs no server
// and looks up dotted paths in a parsed reply.
Bson find_command(const char* collection, int batch_size) {
  Bson command;
  BSON_APPEND_UTF8(command.get(), "find", collection);
  BSON_APPEND_INT32(command.get(), "batchSize", batch_size);
  return command;
}

TEST_F(RowsTest, LimitAndOneMore) {
  start();
  server->add_collection("test", "three", numbered(3));
  server->add_collection("test", "four", numbered(4));
  MongoSession& s = connect();
  // Three documents in batches of 2 take a second batch, and the limit of 3 is reached just as the
  // collection runs out. A full list alone must not count as truncated.
  auto exact = cursor_rows(s.database(), find_command("three", 2).get(), 3);
  ASSERT_TRUE(exact.has_value()) << core_error_display(exact.error());
  EXPECT_EQ(exact->documents.size(), 3u);
  EXPECT_FALSE(exact->truncated);
  // One document more than the limit: the fourth turns truncated on but must not appear in the
  // list.
  auto more = cursor_rows(s.database(), find_command("four", 2).get(), 3);
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(
      text(json::Value(more->documents)),
      R"([{"_id":{"$numberInt":"0"}},{"_id":{"$numberInt":"1"}},{"_id":{"$numberInt":"2"}}])");
  EXPECT_TRUE(more->truncated);
}

TEST_F(RowsTest, ACutListDropsItsOpenCursor) {
  start();
  server->add_collection("test", "items", numbered(120));
  MongoSession& s = connect();
  auto rows = cursor_rows(s.database(), find_command("items", 50).get(), 60);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->documents.size(), 60u);
  EXPECT_TRUE(rows->truncated);
  // The first batch gives 50 documents and one getMore brings the total to 100, of which 60 are
  // kept. The other 20 are still on the server behind an open cursor, so it has to be closed with
  // killCursors.
  EXPECT_EQ(server->commands_named("getMore").size(), 1u);
  EXPECT_EQ(server->commands_named("killCursors").size(), 1u);
}

// A document {"_id": "<text>"} whose compact JSON is `bytes` long.
Document sized(std::size_t bytes) {
  bson_t* document = bson_new();
  // The empty wrapper is 10 bytes, so a 100-byte document gets 90 letters. `bytes` must be at
  // least 10, or the unsigned subtraction wraps. The letter x needs no escaping in JSON, which
  // keeps one character equal to one byte.
  const std::string text(bytes - std::string_view(R"({"_id":""})").size(), 'x');
  bson_append_utf8(document, "_id", 3, text.data(), static_cast<int>(text.size()));
  return Document(document);
}

TEST_F(RowsTest, ResultCapHoldsAtExactlyEightMebibytes) {
  start();
  server->add_collection("test", "exact", {sized(kResultCapBytes)});
  server->add_collection("test", "over", {sized(kResultCapBytes + 1)});
  // Two halves show that the cap applies to the sum over all documents, not to each one. In
  // halves_over neither document is near the cap, yet together they are one byte past it.
  server->add_collection("test", "halves",
                         {sized(kResultCapBytes / 2), sized(kResultCapBytes / 2)});
  server->add_collection("test", "halves_over",
                         {sized(kResultCapBytes / 2), sized(kResultCapBytes / 2 + 1)});
  MongoSession& s = connect();
  for (const char* name : {"exact", "halves"}) {
    auto rows = cursor_rows(s.database(), find_command(name, 50).get(), 10);
    ASSERT_TRUE(rows.has_value()) << name << ": " << core_error_display(rows.error());
    std::size_t total = 0;
    // Adds up the documents' own texts, without the brackets and commas of a surrounding list,
    // because that is the sum the cap is held against.
    for (const auto& document : rows->documents) total += text(document).size();
    EXPECT_EQ(total, kResultCapBytes) << name;
  }
  for (const char* name : {"over", "halves_over"}) {
    auto rows = cursor_rows(s.database(), find_command(name, 50).get(), 10);
    // Going over the cap is an error for the whole call; the first half that did fit is not
    // returned as a truncated list.
    ASSERT_FALSE(rows.has_value()) << name;
    EXPECT_EQ(rows.error().kind(), CoreError::Kind::Query);
    EXPECT_EQ(rows.error().text(), "Results exceed 8 MiB; use a projection or a smaller limit.");
  }
}

TEST_F(RowsTest, CursorsWorkWithAndWithoutServerSessions) {
  for (bool sessions : {true, false}) {
    FakeMongoServer::Options options;
    options.sessions = sessions;
    start(options);
    server->add_collection("test", "items", numbered(120));
    MongoSession& s = connect();
    auto rows = cursor_rows(s.database(), find_command("items", 50).get(), 200);
    ASSERT_TRUE(rows.has_value()) << core_error_display(rows.error());
    EXPECT_EQ(rows->documents.size(), 120u);
    EXPECT_FALSE(rows->truncated);
    // The getMores travel in the session that opened the cursor, when there is one.
    auto find = server->commands_named("find").back();
    for (const MongoCommand& more : server->commands_named("getMore")) {
      bson_iter_t a, b;
      // lsid is the field that carries the session id in a MongoDB command. It must be in both the
      // find and the getMore or in neither.
      const bool has_session = bson_iter_init_find(&a, find.body.get(), "lsid");
      EXPECT_EQ(has_session, sessions);
      EXPECT_EQ(bson_iter_init_find(&b, more.body.get(), "lsid"), has_session);
      if (has_session) {
        const bson_value_t* x = bson_iter_value(&a);
        const bson_value_t* y = bson_iter_value(&b);
        EXPECT_EQ(x->value.v_doc.data_len, y->value.v_doc.data_len);
        EXPECT_EQ(std::memcmp(x->value.v_doc.data, y->value.v_doc.data, x->value.v_doc.data_len),
                  0);
      }
    }
    // 120 documents in batches of 50 arrive as 50, 50 and 20, so two getMores follow the find.
    EXPECT_EQ(server->commands_named("getMore").size(), 2u);
    // The session goes before the server it talks to, and both go before the next pass starts a
    // server with the other setting.
    session.reset();
    server.reset();
  }
}

TEST_F(RowsTest, AFailureInTheSecondBatchFailsTheWholeCall) {
  start();
  server->add_collection("test", "items", numbered(120));
  // The limit of 100 is above the batch size of 50, so a getMore is sure to be sent and to meet
  // this error. The 50 documents already read are not handed back.
  server->fail_get_more(43, "cursor id 1000 not found");
  MongoSession& s = connect();
  auto rows = cursor_rows(s.database(), find_command("items", 50).get(), 100);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), CoreError::Kind::Query);
  EXPECT_NE(rows.error().text().find("cursor id 1000 not found"), std::string::npos)
      << rows.error().text();
}

TEST_F(RowsTest, AFailedCursorCommandIsAQueryError) {
  start();
  server->on("find", [](const MongoCommand&) {
    return MongoReply::error(50, "operation exceeded time limit");
  });
  MongoSession& s = connect();
  auto rows = cursor_rows(s.database(), find_command("items", 50).get(), 100);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text(), "operation exceeded time limit");
}

TEST(NumberAt, PathsAndTypes) {
  Document reply = document_from_json(
      R"({"connections": 7, "uptime": 12.5, "mem": {"resident": {"$numberLong": "9007199254740993"}},
          "big": {"n": {"$numberDecimal": "5"}, "s": "5", "i": {"$numberInt": "-3"}}})");
  struct Case {
    const char* path;
    std::optional<double> number;
  };
  // Each expected value is exact. An empty optional means there is no usable number at that path,
  // which a caller can tell apart from a real 0.
  const std::vector<Case> cases = {
      {"connections", 7.0},
      {"connections.current", std::nullopt},  // a number is not a document
      {"uptime", 12.5},
      {"mem.resident", 9007199254740992.0},  // 2^53 + 1 becomes the nearest double
      {"big.n", std::nullopt},               // Decimal128
      {"big.s", std::nullopt},               // a string
      {"big.i", -3.0},
      {"missing", std::nullopt},
      {"mem.missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(number_at(reply.get(), c.path), c.number) << c.path;
}

}  // namespace
}  // namespace tavolk::mongodb::testing
