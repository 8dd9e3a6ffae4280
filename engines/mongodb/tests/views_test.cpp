// The views against the fake server: exact reports, warnings, the connection finding,
// collection order, storage statistics four at a time under one budget, and the documents,
// indexes and operations lists.
#include <future>

#include "mongo_test_support.hpp"
#include "views.hpp"

namespace tavolk::mongodb::testing {
namespace {

using ViewsTest = MongoTest;

// Loads each view through load_view and compares the report, or the error in its place, with exact
// text. Parameters are written as JSON and parsed here; bad JSON fails the test and gives a null
// value. A handler set with server->on replaces the fake server's answer to one command, and
// returning nullopt from it leaves that command to the usual answer. Whether a handler is set
// before or after connect() matters, because the session learns while connecting whether it may
// read serverStatus.
json::Value params(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Folds both outcomes into one string, so a single comparison covers a report or an error. The
// elapsed time differs from run to run, so duration_ms is set to 0 where a report has it; other
// reports are left as they are.
std::string view_text(MongoSession& s, const std::string& view,
                      std::string_view parameters = "null") {
  auto report = s.load_view(view, params(parameters));
  if (!report) return "error: " + core_error_display(report.error());
  json::Value copy = *report;
  if (copy.is_object() && copy.as_object().contains("duration_ms"))
    copy.as_object().set("duration_ms", 0);
  return text(copy);
}

TEST_F(ViewsTest, OverviewReport) {
  start();
  MongoSession& s = connect();
  EXPECT_EQ(view_text(s, "overview"),
            R"({"database":"test","collections":3.0,"documents":120.0,"data_bytes":4096.0,)"
            R"("storage_bytes":8192.0,"index_bytes":2048.0,"connections":5.0,)"
            R"("memory_bytes":536870912.0,"uptime_seconds":3600.0,"insights":[],"warnings":[]})");
  // A scale of 1 asks dbStats for plain bytes, which is what the *_bytes fields of the report
  // hold.
  EXPECT_EQ(
      command_text(server->commands_named("dbStats").back()),
      R"({"dbStats":{"$numberInt":"1"},"scale":{"$numberInt":"1"},"maxTimeMS":{"$numberInt":"10000"}})");
}

TEST_F(ViewsTest, OverviewWarningsKeepTheReport) {
  start();
  MongoSession& s = connect();
  // Both refusals are set after connect(), so the session still expects serverStatus to work and
  // really sends it. Each failure costs only its own fields, which become null, and adds one
  // warning with the server's text.
  server->on("dbStats",
             [](const MongoCommand&) { return MongoReply::error(13, "not allowed here"); });
  server->on("serverStatus",
             [](const MongoCommand&) { return MongoReply::error(13, "no status"); });
  EXPECT_EQ(view_text(s, "overview"),
            R"({"database":"test","collections":null,"documents":null,"data_bytes":null,)"
            R"("storage_bytes":null,"index_bytes":null,"connections":null,"memory_bytes":null,)"
            R"("uptime_seconds":null,"insights":[],"warnings":["Database statistics unavailable: )"
            R"(not allowed here","Server statistics unavailable: no status"]})");
}

TEST_F(ViewsTest, OverviewWithoutServerStatusRights) {
  start();
  // Set before connect(), so the session meets the refusal while connecting. The overview then
  // gives the permissions warning instead of repeating the server's "no".
  server->on("serverStatus", [](const MongoCommand&) { return MongoReply::error(13, "no"); });
  MongoSession& s = connect();
  // Counted after connect(), so that what connecting sent is included. The equal count at the end
  // proves the overview did not ask again for something already refused.
  const std::size_t sent = server->commands_named("serverStatus").size();
  EXPECT_EQ(view_text(s, "overview"),
            R"({"database":"test","collections":3.0,"documents":120.0,"data_bytes":4096.0,)"
            R"("storage_bytes":8192.0,"index_bytes":2048.0,"connections":null,"memory_bytes":null,)"
            R"("uptime_seconds":null,"insights":[],"warnings":["Server statistics require )"
            R"(clusterMonitor permissions. Collection reads remain available."]})");
  EXPECT_EQ(server->commands_named("serverStatus").size(), sent);
}

TEST_F(ViewsTest, ConnectionFindingAndOddStatistics) {
  start();
  MongoSession& s = connect();
  // 820 connections in use and 180 free are 82% of 1000, enough for the finding. The Decimal128
  // uptime and the string for resident memory are not read as numbers, so those fields become null
  // without a warning.
  server->set_reply("serverStatus",
                    document_from_json(
                        R"({"connections": {"current": 820, "available": {"$numberLong": "180"}},
          "uptime": {"$numberDecimal": "12"}, "mem": {"resident": "512"}, "ok": 1})"));
  EXPECT_EQ(
      view_text(s, "overview"),
      R"({"database":"test","collections":3.0,"documents":120.0,"data_bytes":4096.0,)"
      R"("storage_bytes":8192.0,"index_bytes":2048.0,"connections":820.0,"memory_bytes":null,)"
      R"("uptime_seconds":null,"insights":[{"rule":"mongodb.connections","severity":"warning",)"
      R"("title":"Connections near the limit","detail":"Review client pool sizes and )"
      R"(connection lifetimes.","evidence":[["Current","820"],["Available","180"]],"view":null}],)"
      R"("warnings":[]})");
}

TEST(ConnectionRule, Thresholds) {
  struct Case {
    std::optional<double> current, available;
    std::size_t findings;
  };
  // The cases fit a finding from 80% of current plus available: 800 of 1000 is included and 799 is
  // not. Zero of zero gives none, and neither does a missing value on either side, since no share
  // can be worked out.
  const std::vector<Case> cases = {{820, 180, 1}, {800, 200, 1},          {799, 201, 0},
                                   {0, 0, 0},     {820, std::nullopt, 0}, {std::nullopt, 10, 0},
                                   {8.5, 1.5, 1}};
  for (const Case& c : cases) {
    auto insights = connection_insights(c.current, c.available);
    EXPECT_EQ(insights.size(), c.findings)
        << c.current.value_or(-1) << "/" << c.available.value_or(-1);
  }
  // Evidence keeps a fraction when there is one, whereas whole numbers are shown without ".0", as
  // with 820 in the overview above.
  auto fractional = connection_insights(8.5, 1.5);
  EXPECT_EQ(fractional.at(0).evidence, (std::vector<std::pair<std::string, std::string>>{
                                           {"Current", "8.5"}, {"Available", "1.5"}}));
}

TEST_F(ViewsTest, CollectionsSortedByBytesWithStatistics) {
  start();
  // Names are added out of order, and the report must sort them by byte value: "Zeta" comes before
  // "alpha" because capitals precede small letters in ASCII.
  server->add_collection("test", "beta", numbered(2));
  server->add_collection("test", "Zeta", numbered(1));
  server->add_collection("test", "alpha", {}, "view");
  server->add_collection("test", "series", {}, "timeseries");
  server->add_collection("test", "untyped", {}, "");
  server->on("collStats", [](const MongoCommand& command) -> std::optional<MongoReply> {
    bson_iter_t it;
    bson_iter_init_find(&it, command.body.get(), "collStats");
    if (std::string(bson_iter_utf8(&it, nullptr)) != "beta") return std::nullopt;
    // Mixes number types in one reply. The 64-bit count, the double 16.5 and the plain integer are
    // all read, while the Decimal128 storageSize becomes null and leaves the rest of the row
    // intact.
    return MongoReply::ok(document_from_json(
        R"({"count": {"$numberLong": "2"}, "storageSize": {"$numberDecimal": "1"},
            "totalIndexSize": 16.5, "nindexes": 2, "ok": 1})"));
  });
  MongoSession& s = connect();
  EXPECT_EQ(
      view_text(s, "collections"),
      R"({"collections":[)"
      R"({"name":"Zeta","kind":"collection","documents":1.0,"storage_bytes":4096.0,"index_bytes":4096.0,"indexes":1.0,"warning":null},)"
      R"({"name":"alpha","kind":"view","documents":null,"storage_bytes":null,"index_bytes":null,"indexes":null,"warning":null},)"
      R"({"name":"beta","kind":"collection","documents":2.0,"storage_bytes":null,"index_bytes":16.5,"indexes":2.0,"warning":null},)"
      R"({"name":"series","kind":"timeseries","documents":null,"storage_bytes":null,"index_bytes":null,"indexes":null,"warning":null},)"
      R"({"name":"untyped","kind":null,"documents":null,"storage_bytes":null,"index_bytes":null,"indexes":null,"warning":null}],)"
      R"("truncated":false})");
  // Only Zeta and beta are of kind "collection". The view, the time series and the entry without a
  // type get null statistics and no collStats command.
  EXPECT_EQ(server->commands_named("collStats").size(), 2u);
  EXPECT_EQ(command_text(server->commands_named("listCollections").back()),
            R"({"listCollections":{"$numberInt":"1"},"nameOnly":true,"authorizedCollections":true,)"
            R"("cursor":{"batchSize":{"$numberInt":"50"}},"maxTimeMS":{"$numberInt":"10000"}})");
  // Only the 14 characters up to the name's opening quote are compared, because statistics are
  // requested side by side and either collection may be asked last.
  EXPECT_EQ(command_text(server->commands_named("collStats").back()).substr(0, 14),
            R"({"collStats":")");
}

TEST_F(ViewsTest, NamesOnlyAndFailedStatistics) {
  start();
  server->add_collection("test", "a", numbered(1));
  server->add_collection("test", "b", numbered(1));
  server->on("collStats", [](const MongoCommand& command) -> std::optional<MongoReply> {
    // Looks for the name with its quotes, so that a lone letter b elsewhere in the command does
    // not match. Collection a falls through to the usual answer.
    if (tavolk::testing::document_to_json(command.body.get()).find("\"b\"") == std::string::npos)
      return std::nullopt;
    return MongoReply::error(13, "not authorized on test to execute command");
  });
  MongoSession& s = connect();
  EXPECT_EQ(
      view_text(s, "collections", R"({"names_only":true})"),
      R"({"collections":[)"
      R"({"name":"a","kind":"collection","documents":null,"storage_bytes":null,"index_bytes":null,"indexes":null,"warning":null},)"
      R"({"name":"b","kind":"collection","documents":null,"storage_bytes":null,"index_bytes":null,"indexes":null,"warning":null}],)"
      R"("truncated":false})");
  // With names only, no statistics are requested at all, so the failing handler is never reached
  // and b has no warning.
  EXPECT_TRUE(server->commands_named("collStats").empty());
  // Only the JSON value true means names only.
  EXPECT_EQ(
      view_text(s, "collections", R"({"names_only":"true"})"),
      R"({"collections":[)"
      R"({"name":"a","kind":"collection","documents":1.0,"storage_bytes":4096.0,"index_bytes":4096.0,"indexes":1.0,"warning":null},)"
      R"({"name":"b","kind":"collection","documents":null,"storage_bytes":null,"index_bytes":null,"indexes":null,)"
      R"("warning":"Storage statistics unavailable: not authorized on test to execute command"}],)"
      R"("truncated":false})");
}

TEST_F(ViewsTest, StatisticsRunFourAtATimeInOrderUnderOneBudget) {
  start();
  for (int i = 0; i < 9; ++i) server->add_collection("test", "c" + std::to_string(i), numbered(1));
  // The second collection's statistics never come back: the first, third and fourth rows are
  // ready at once, the fifth entry starts when the first row is handed on, and nothing after
  // it starts while the second row holds its place.
  server->on("collStats", [](const MongoCommand& command) -> std::optional<MongoReply> {
    if (tavolk::testing::document_to_json(command.body.get()).find("\"c1\"") != std::string::npos)
      return MongoReply::never();
    return std::nullopt;
  });
  MongoLimits limits = test_limits();
  // The budget is shared by the whole list, not given to each collection. Half a second is enough
  // for the four that answer and ends the wait for c1 soon.
  limits.storage_budget = std::chrono::milliseconds(500);
  MongoSession& s = connect(limits);
  auto report = s.load_view("collections", json::Value());
  ASSERT_TRUE(report.has_value()) << core_error_display(report.error());

  std::vector<std::string> asked;
  for (const MongoCommand& command : server->commands_named("collStats")) {
    bson_iter_t it;
    bson_iter_init_find(&it, command.body.get(), "collStats");
    asked.push_back(bson_iter_utf8(&it, nullptr));
  }
  // Up to four requests are under way together, so their arrival order is not fixed; sorting
  // leaves only the question of which ones were sent.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));

  const std::string budget =
      "Storage statistics exceeded the refresh budget; refresh to try again.";
  const auto& rows = report->find("collections")->as_array();
  ASSERT_EQ(rows.size(), 9u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value* warning = rows[i].find("warning");
    // Row 1 was asked but never answered, and rows 5 to 8 were never asked. All five carry the
    // same budget warning and null documents, while rows 0, 2, 3 and 4 keep their statistics even
    // though row 1 held up the list.
    const bool spent = i == 1 || i >= 5;
    EXPECT_EQ(warning->is_string() && warning->as_string() == budget, spent) << i;
    EXPECT_EQ(rows[i].find("documents")->is_null(), spent) << i;
  }
}

TEST_F(ViewsTest, TwoHundredCollectionsAtMost) {
  start();
  // One collection past the limit of 200. Counting from 1000 gives every name four digits, and
  // names_only below avoids a collStats for each.
  for (int i = 0; i < 201; ++i) server->add_collection("test", "c" + std::to_string(1000 + i), {});
  MongoSession& s = connect();
  auto report = s.load_view("collections", params(R"({"names_only":true})"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->find("collections")->as_array().size(), 200u);
  EXPECT_TRUE(report->find("truncated")->as_bool());
}

TEST_F(ViewsTest, DocumentsThroughTheConsoleChecks) {
  start();
  server->add_collection("test", "items", numbered(100));
  MongoSession& s = connect();
  // No parameters, a list instead of an object, an empty name, a name with a zero character and a
  // name that is a number all end in the same message.
  for (const char* p :
       {"null", "[]", R"({"collection":""})", R"({"collection":"a\u0000"})", R"({"collection":5})"})
    EXPECT_EQ(view_text(s, "documents", p), "error: invalid input: Choose a collection") << p;
  EXPECT_EQ(view_text(s, "indexes", "null"), "error: invalid input: Choose a collection");
  EXPECT_EQ(view_text(s, "documents", R"({"collection":"items","filter":[]})"),
            "error: invalid input: Expected a JSON object");
  // An explicit null filter is refused like a list, whereas leaving the filter out is allowed, as
  // the next test does.
  EXPECT_EQ(view_text(s, "documents", R"({"collection":"items","filter":null})"),
            "error: invalid input: Expected a JSON object");
  // One above the largest skip allowed.
  EXPECT_EQ(view_text(s, "documents", R"({"collection":"items","skip":1000001})"),
            "error: invalid input: Expected an integer from 0 to 1000000");
  EXPECT_EQ(view_text(s, "documents", R"({"collection":"items","filter":{"$where":"1"}})"),
            "error: invalid input: $where is not supported in the read-only MongoDB console");

  // The page holds 50 documents, but the command asks for 51, so that the extra one shows there
  // are more. The numbered documents have integer ids and none matches this ObjectId; the fake
  // server returns them regardless, so the filter is checked in the command it received, not by
  // the result.
  auto page = s.load_view(
      "documents",
      params(
          R"({"collection":"items","skip":20,"filter":{"_id":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"}}})"));
  ASSERT_TRUE(page.has_value()) << core_error_display(page.error());
  EXPECT_EQ(page->find("documents")->as_array().size(), 50u);
  EXPECT_TRUE(page->find("truncated")->as_bool());
  EXPECT_TRUE(page->find("read_only")->as_bool());
  EXPECT_EQ(command_text(server->commands_named("find").back()),
            R"({"find":"items","filter":{"_id":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"}},)"
            R"("skip":{"$numberLong":"20"},"limit":{"$numberLong":"51"},)"
            R"("batchSize":{"$numberInt":"50"},"maxTimeMS":{"$numberInt":"10000"}})");
}

TEST_F(ViewsTest, DocumentsRunBesideTheConsoleAndCancelDoesNotReachThem) {
  start();
  server->add_collection("test", "items", numbered(3));
  // The count never returns, which keeps the console busy until it is cancelled. The find is held
  // back for 200 ms, so that it is still waiting for its reply when the cancel is sent.
  server->on("count", [](const MongoCommand&) { return MongoReply::never(); });
  server->on("find", [](const MongoCommand&) -> std::optional<MongoReply> {
    return MongoReply::ok(document_from_json(
                              R"({"cursor": {"firstBatch": [{"_id": 1}], "id": {"$numberLong": "0"},
                   "ns": "test.items"}, "ok": 1})"))
        .after(std::chrono::milliseconds(200));
  });
  MongoLimits limits = test_limits();
  // Far longer than the test needs, so the console ends through the cancel and not through its own
  // time limit.
  limits.console = std::chrono::seconds(60);
  MongoSession& s = connect(limits);
  auto console =
      std::async(std::launch::async, [&] { return s.run_console(R"({"count":"items"})"); });
  // Waits until the server has received the count, so the documents view starts while the console
  // command is really running. The same wait for find below ensures that both are under way before
  // the cancel.
  ASSERT_TRUE(
      tavolk::testing::eventually([&] { return server->commands_named("count").size() == 1; }));
  auto documents = std::async(std::launch::async, [&] {
    return s.load_view("documents", params(R"({"collection":"items"})"));
  });
  ASSERT_TRUE(
      tavolk::testing::eventually([&] { return server->commands_named("find").size() == 1; }));
  EXPECT_TRUE(s.cancel_console().has_value());
  auto cancelled = console.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(core_error_display(cancelled.error()),
            "Query cancelled. Server execution is bounded by maxTimeMS (10 seconds).");
  auto listed = documents.get();
  // The documents view must finish with its data: the cancel belongs to the console command alone.
  ASSERT_TRUE(listed.has_value()) << core_error_display(listed.error());
  EXPECT_EQ(text(*listed->find("documents")), R"([{"_id":{"$numberInt":"1"}}])");
}

TEST_F(ViewsTest, IndexesAndOperations) {
  start();
  server->add_collection("test", "items", numbered(1));
  std::vector<Document> operations;
  // 101 operations are one more than the list holds, so the report has 100 and says it is
  // truncated.
  for (int i = 0; i < 101; ++i)
    operations.push_back(
        document_from_json("{\"opid\": " + std::to_string(i) + ", \"active\": true}"));
  server->set_current_operations(std::move(operations));
  MongoSession& s = connect();
  EXPECT_EQ(
      view_text(s, "indexes", R"({"collection":"items"})"),
      R"({"documents":[{"v":{"$numberInt":"2"},"key":{"_id":{"$numberInt":"1"}},"name":"_id_"}],)"
      R"("truncated":false})");
  EXPECT_EQ(
      command_text(server->commands_named("listIndexes").back()),
      R"({"listIndexes":"items","cursor":{"batchSize":{"$numberInt":"50"}},"maxTimeMS":{"$numberInt":"10000"}})");
  // Whether the collection exists is left to the server, whose own error text becomes the view's
  // error.
  EXPECT_EQ(view_text(s, "indexes", R"({"collection":"gone"})"),
            "error: ns does not exist: test.gone");

  auto report = s.load_view("operations", json::Value());
  ASSERT_TRUE(report.has_value()) << core_error_display(report.error());
  EXPECT_EQ(report->find("documents")->as_array().size(), 100u);
  EXPECT_TRUE(report->find("truncated")->as_bool());
  EXPECT_EQ(report->find("scope")->as_string(),
            "Operations visible to this account; no profiler is enabled.");
  // The operations list is read with an aggregate on admin, although the session's own database is
  // test.
  EXPECT_EQ(server->commands_named("aggregate").back().database, "admin");
}

TEST_F(ViewsTest, UnknownViewsAndTheTimeLimit) {
  start();
  MongoLimits limits = test_limits();
  // Cuts the wait for the unanswered dbStats below to 300 ms. The expected message still says 15
  // seconds, because its wording does not follow the configured limit.
  limits.view = std::chrono::milliseconds(300);
  MongoSession& s = connect(limits);
  // View names are matched exactly: a capital letter, an empty name and other words are refused,
  // and the error repeats the name as given.
  for (const char* id : {"Overview", "console", "", "sessions"})
    EXPECT_EQ(view_text(s, id), std::string("error: unknown view: ") + id);
  server->on("dbStats", [](const MongoCommand&) { return MongoReply::never(); });
  EXPECT_EQ(view_text(s, "overview"),
            "error: MongoDB view exceeded 15 seconds; narrow the request or refresh.");
}

}  // namespace
}  // namespace tavolk::mongodb::testing
