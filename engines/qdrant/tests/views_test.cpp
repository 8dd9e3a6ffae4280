/*
 * Loads the views of a session opened on a fake server and compares the reports, mostly as whole
 * JSON text. Each test starts from the healthy server's routes, replaces those it is about, opens
 * a session and asks for a view by name with JSON parameters. The request log the server keeps
 * then shows what was asked of it, and in which order. Routes may be replaced while a session is
 * open, and the next view reads the new answer.
 */
#include "qdrant_test_support.hpp"

namespace tavolk::qdrant {
namespace {

using namespace testing;

// GoogleTest makes a new fixture for each test, so a route replaced in one does not reach the
// next. Sessions are locals of the tests and end before the server they point at.
class QdrantViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { route_healthy_server(server_); }
  // A scope is the name of one collection, passed as the configuration's database; without it the
  // session covers the whole server. Each call connects anew.
  std::unique_ptr<EngineSession> open(std::optional<std::string> scope = {}) {
    ConnectionConfig config = config_for(server_);
    config.database = scope;
    return open_session(config);
  }
  // The report with its measured latency set to 0, so it compares exactly.
  static std::string overview_text(EngineSession& session) {
    auto report = session.load_view("overview", nullptr);
    // A failed view becomes text as well, so a comparison that fails prints the error in place of
    // the report.
    if (!report) return "error: " + core_error_display(report.error());
    EXPECT_TRUE(report->find("latency_ms")->is_number());
    // Setting a member that exists keeps its place, so expected texts still have `latency_ms`
    // between the sums and `scope`.
    report->as_object().set("latency_ms", 0);
    return text(*report);
  }
  // `params` is JSON text: "null" stands for a view without parameters. Errors come back with the
  // prefix "error: ", so one comparison serves success and failure.
  static std::string view_text(EngineSession& session, const std::string& view,
                               const std::string& params) {
    auto report = session.load_view(view, parse(params));
    return report ? text(*report) : "error: " + core_error_display(report.error());
  }

  FakeHttpServer server_;
};

// Both sums pass what 64 bits hold: 18446744073709551615 twice is 36893488147419103230, and 5 more
// than it is 18446744073709551620. They are therefore strings in the report. The collection that
// answers 404 adds nothing to them; it makes the catalogue partial, the table truncated and gives
// a warning.
TEST_F(QdrantViewsTest, OverviewSumsPastSixtyFourBits) {
  auto session = open();
  EXPECT_EQ(
      overview_text(*session),
      R"({"collections":3,"collections_partial":false,"inspected_collections":2,)"
      R"("catalog_partial":true,"points":"36893488147419103230",)"
      R"("indexed_vectors":"18446744073709551620","latency_ms":0,"scope":null,)"
      R"("table":{"columns":["collection","status","points","indexed_vectors","segments",)"
      R"("optimizer_status"],"row_count":2,"rows":[)"
      R"(["images","yellow","18446744073709551615","5","2","{\"error\":\"optimizer stalled\"}"],)"
      R"(["products","green","18446744073709551615","18446744073709551615","4","ok"]],)"
      R"("truncated":true},)"
      R"("warnings":["Articles: Qdrant HTTP 404: Not found: Collection `Articles` doesn't exist!"],)"
      R"("insights":[]})");
  auto requests = server_.requests();
  // Counted from the end, because connecting has sent requests of its own before. Four requests
  // follow the one for the root, and the last is for the name that sorts last.
  EXPECT_EQ(requests[requests.size() - 5].path, "/");
  EXPECT_EQ(requests.back().path, "/collections/products");
}

// One unknown count makes its whole sum null, since a sum of the rest would read as the total. The
// other sum is not touched: 4 and 6 still give 10. Both collections were read, so the catalogue is
// not partial, and members the server left out are null cells.
TEST_F(QdrantViewsTest, OverviewUnknownSums) {
  server_.route("GET", "/collections",
                body(R"({"status":"ok","result":{"collections":[{"name":"a"},{"name":"b"}]}})"));
  server_.route("GET", "/collections/a",
                body(R"({"status":"ok","result":{"status":"green","points_count":null,)"
                     R"("indexed_vectors_count":4,"config":{"params":{}}}})"));
  server_.route("GET", "/collections/b",
                body(R"({"status":"ok","result":{"status":"green","points_count":2,)"
                     R"("indexed_vectors_count":6,"config":{"params":{}}}})"));
  auto session = open();
  const std::string report = overview_text(*session);
  EXPECT_NE(report.find(R"("points":null,"indexed_vectors":"10")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("catalog_partial":false)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"(["a","green",null,"4",null,null])"), std::string::npos) << report;

  // A negative number, a fraction and a number in quotes are no counts. Each makes the sum of
  // points null although the other collection gives 1, and does not fail the view.
  for (const char* bad : {"-2", "2.5", "\"2\""}) {
    server_.route("GET", "/collections/b",
                  body(std::string(R"({"status":"ok","result":{"points_count":)") + bad +
                       R"(,"indexed_vectors_count":6,"config":{"params":{}}}})"));
    server_.route("GET", "/collections/a",
                  body(R"({"status":"ok","result":{"points_count":1,"indexed_vectors_count":4,)"
                       R"("config":{"params":{}}}})"));
    // The same session is used throughout, so this also needs each overview to read the
    // collections again and not keep earlier answers.
    EXPECT_NE(overview_text(*session).find(R"("points":null,"indexed_vectors":"10")"),
              std::string::npos)
        << bad;
  }

  // Every collection fails: nothing is known.
  server_.route("GET", "/collections/a", body("{}", 500));
  server_.route("GET", "/collections/b", body("{}", 500));
  const std::string failed = overview_text(*session);
  // Null and not "0": with no collection read the sums are unknown, unlike those of a server that
  // has no collections.
  EXPECT_NE(failed.find(R"("inspected_collections":0,"catalog_partial":true,"points":null,)"
                        R"("indexed_vectors":null)"),
            std::string::npos)
      << failed;
}

// An empty list is a complete answer: the sums are "0", nothing is partial or truncated, and the
// table keeps its columns.
TEST_F(QdrantViewsTest, OverviewWithoutCollections) {
  server_.route("GET", "/collections", body(R"({"status":"ok","result":{"collections":[]}})"));
  auto session = open();
  EXPECT_EQ(overview_text(*session),
            R"({"collections":0,"collections_partial":false,"inspected_collections":0,)"
            R"("catalog_partial":false,"points":"0","indexed_vectors":"0","latency_ms":0,)"
            R"("scope":null,"table":{"columns":["collection","status","points",)"
            R"("indexed_vectors","segments","optimizer_status"],"row_count":0,"rows":[],)"
            R"("truncated":false},"warnings":[],"insights":[]})");
}

// Names no request path can carry are left out of the list; the overview and the Collections
// view say how many and why, and the overview counts its catalogue as partial.
TEST_F(QdrantViewsTest, OverviewAndCollectionsWarnOfCollectionsLeftOut) {
  // The one usable name needs an answer of its own; otherwise its failure would add a second
  // warning to the one each case expects.
  server_.route("GET", "/collections/good",
                body(R"({"status":"ok","result":{"status":"green","points_count":1,)"
                     R"("indexed_vectors_count":1,"segments_count":1,"optimizer_status":"ok",)"
                     R"("config":{"params":{}}}})"));
  // One byte more than the 255 that the warning gives as the longest name.
  const std::string long_name(256, 'n');
  // `listed` and `shown` are JSON arrays as text. `warning` is written as it stands inside the
  // report's JSON, so its quotes are escaped. The wording follows the reasons: names that share
  // one are described together, while mixed ones are counted, as in 1 empty, 2 dots and 1 too long
  // for the 4 left out.
  struct Case {
    std::string listed;
    std::string shown;  // the Collections view's list
    std::string warning;
  } cases[] = {
      {R"([{"name":"good"},{"name":"bad/name"},{"name":"100%"}])", R"([{"name":"good"}])",
       R"(2 collections are not shown: their names cannot be used in a request (2 hold \"%\" )"
       R"(or \"/\"))"},
      {R"([{"name":"good"},{"name":"a\u0001b"}])", R"([{"name":"good"}])",
       R"(1 collection is not shown: its name holds U+0001 and cannot be used in a request)"},
      {R"([{"name":"bad/name"},{"name":"/x"}])", "[]",
       R"(2 collections are not shown: each name holds \"/\" and cannot be used in a request)"},
      {R"([{"name":"."},{"name":".."},{"name":""},{"name":"good"},{"name":")" + long_name +
           R"("}])",
       R"([{"name":"good"}])",
       R"(4 collections are not shown: their names cannot be used in a request (1 is empty, )"
       R"(2 are \".\" or \"..\", 1 is longer than 255 bytes))"},
      {R"([{"name":".."},{"name":"q?"}])", "[]",
       R"(2 collections are not shown: their names cannot be used in a request (1 holds \"?\", )"
       R"(1 is \"..\"))"},
      {R"([{"name":".."},{"name":".."}])", "[]",
       R"(2 collections are not shown: each name is \"..\" and cannot be used in a request)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    server_.route("GET", "/collections",
                  body(R"({"status":"ok","result":{"collections":)" + c.listed + "}}"));
    auto session = open();
    const std::string report = overview_text(*session);
    // The list of warnings must hold this one and nothing else, so a name left out may not also be
    // requested and reported as a failed collection.
    EXPECT_NE(report.find(R"("warnings":[")" + c.warning + R"("],)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("catalog_partial":true,)"), std::string::npos) << report;
    // Every entry is one object and no name holds a brace, so counting braces counts entries: five
    // listed and one shown leave 4.
    const std::size_t left_out = std::count(c.listed.begin(), c.listed.end(), '{') -
                                 std::count(c.shown.begin(), c.shown.end(), '{');
    // The Collections view gives the same warning as the overview. Names left out are counted in
    // `left_out` and do not make the list truncated.
    EXPECT_EQ(view_text(*session, "collections", "null"),
              R"({"collections":)" + c.shown + R"(,"truncated":false,"scoped":false,"left_out":)" +
                  std::to_string(left_out) + R"(,"warnings":[")" + c.warning + R"("]})");
  }
  // Nothing left out: no count, no warning.
  server_.route("GET", "/collections",
                body(R"({"status":"ok","result":{"collections":[{"name":"good"}]}})"));
  auto session = open();
  EXPECT_EQ(view_text(*session, "collections", "null"),
            R"({"collections":[{"name":"good"}],"truncated":false,"scoped":false,"left_out":0,)"
            R"("warnings":[]})");
}

// The overview reads twenty collections at most. The list is still counted whole, at 21, while the
// sums cover the twenty inspected and the catalogue is partial.
TEST_F(QdrantViewsTest, OverviewInspectsTwentyOfTwentyOne) {
  json::Array names;
  for (int i = 0; i < 21; ++i) {
    // The zero keeps byte order the same as number order, so c20 comes last and is the one not
    // read. Without it c9 would sort last.
    const std::string name = "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    names.emplace_back(json::Object{{"name", name}});
    server_.route("GET", "/collections/" + name,
                  body(R"({"status":"ok","result":{"status":"green","points_count":1,)"
                       R"("indexed_vectors_count":1,"segments_count":1,"optimizer_status":"ok",)"
                       R"("config":{"params":{}}}})"));
  }
  server_.route(
      "GET", "/collections",
      body(text(json::Object{{"status", "ok"}, {"result", json::Object{{"collections", names}}}})));
  auto session = open();
  const std::string report = overview_text(*session);
  // Searching backwards from position 0 can match only at the start, so this compares the report's
  // beginning and leaves the rest to the check below.
  EXPECT_EQ(report.rfind(R"({"collections":21,"collections_partial":false,)"
                         R"("inspected_collections":20,"catalog_partial":true,"points":"20",)"
                         R"("indexed_vectors":"20",)",
                         0),
            0u)
      << report;
  // Stopping at twenty is told by `truncated` and the partial catalogue; it is not a warning.
  EXPECT_NE(report.find(R"("truncated":true},"warnings":[],)"), std::string::npos) << report;
  // The collection past the limit is not even requested, neither by the connect nor by the view.
  for (const CapturedRequest& r : server_.requests()) EXPECT_NE(r.path, "/collections/c20");
}

// A scoped session takes its one collection for the whole catalogue: the count is 1 and nothing is
// partial, though the server lists more. A refused cluster request does not fail the overview; it
// becomes a general warning without the server's own message.
TEST_F(QdrantViewsTest, ScopedOverviewAndMissingCluster) {
  // Replaced before the session opens, so the connect meets the refusal too if it asks for the
  // cluster.
  server_.route("GET", "/cluster", answer("cluster_forbidden.json", 403));
  auto session = open("products");
  const std::string report = overview_text(*session);
  EXPECT_EQ(report.rfind(R"({"collections":1,"collections_partial":false,)"
                         R"("inspected_collections":1,"catalog_partial":false,)",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find(R"("scope":"products")"), std::string::npos);
  EXPECT_NE(report.find(R"("warnings":["Cluster diagnostics are unavailable for this endpoint or )"
                        R"(API key."],"insights":[]})"),
            std::string::npos)
      << report;
  // The list holds the scope's collection alone and says so with `scoped`; the others are not
  // counted as left out, since the scope excludes them and not their names.
  EXPECT_EQ(view_text(*session, "collections", "null"),
            R"({"collections":[{"name":"products"}],"truncated":false,"scoped":true,"left_out":0,)"
            R"("warnings":[]})");
}

// Two hundred names fit exactly; the next makes the list truncated. The server gives "ab", "B",
// "a", and the view must sort them by bytes: capitals come before small letters, and "a" before
// the longer "ab".
TEST_F(QdrantViewsTest, CollectionsCutAtTwoHundredInByteOrder) {
  for (int count : {200, 201}) {
    json::Array names;
    names.emplace_back(json::Object{{"name", "ab"}});
    names.emplace_back(json::Object{{"name", "B"}});
    names.emplace_back(json::Object{{"name", "a"}});
    // Starts at 3 because three names are already there. Adding 1000 gives the numbers one width,
    // z1003 to z1200, so these names stay in order and behind the three checked below.
    for (int i = 3; i < count; ++i)
      names.emplace_back(json::Object{{"name", "z" + std::to_string(1000 + i)}});
    server_.route("GET", "/collections",
                  body(text(json::Object{{"status", "ok"},
                                         {"result", json::Object{{"collections", names}}}})));
    auto session = open();
    auto report = session->load_view("collections", nullptr);
    ASSERT_TRUE(report.has_value());
    const json::Array& listed = report->find("collections")->as_array();
    // The same length in both rounds: of 201 names one is dropped, and `truncated` is what tells
    // the rounds apart.
    ASSERT_EQ(listed.size(), 200u);
    EXPECT_EQ(text(listed[0]), R"({"name":"B"})");
    EXPECT_EQ(text(listed[1]), R"({"name":"a"})");
    EXPECT_EQ(text(listed[2]), R"({"name":"ab"})");
    EXPECT_EQ(report->find("truncated")->as_bool(), count == 201);
    EXPECT_FALSE(report->find("scoped")->as_bool());
  }
}

// A vector without a name is shown as "(default)"; named ones keep their names, with sparse
// vectors after the dense. A sparse vector has no dimensions, takes `on_disk` from its index
// settings, and shows Dot although its configuration names no distance. A dense vector that does
// not say where it is kept gets null, not "false".
TEST_F(QdrantViewsTest, VectorsAndPayloadIndexes) {
  auto session = open();
  // One piece below has a delimiter of its own, because "(default)" followed by a quote would end
  // a plain raw string early.
  EXPECT_EQ(
      view_text(*session, "vectors", R"({"collection":"products"})"),
      R"({"columns":["name","kind","dimensions","distance","on_disk","configuration"],)"
      R"j("row_count":1,"rows":[["(default)","dense","384","Cosine","false",)j"
      R"("{\"size\":384,\"distance\":\"Cosine\",\"on_disk\":false}"]],"truncated":false,)"
      R"("hnsw_config":{"m":16,"ef_construct":100,"full_scan_threshold":10000,)"
      R"("max_indexing_threads":0,"on_disk":false},)"
      R"("quantization_config":{"scalar":{"type":"int8","quantile":0.99,"always_ram":true}}})");
  EXPECT_EQ(view_text(*session, "vectors", R"({"collection":"images"})"),
            R"({"columns":["name","kind","dimensions","distance","on_disk","configuration"],)"
            R"("row_count":3,"rows":[)"
            R"(["image","dense","512","Dot","true",)"
            R"("{\"size\":512,\"distance\":\"Dot\",\"on_disk\":true}"],)"
            R"(["text","dense","384","Cosine",null,"{\"size\":384,\"distance\":\"Cosine\"}"],)"
            R"(["keywords","sparse",null,"Dot","true",)"
            R"("{\"index\":{\"on_disk\":true},\"modifier\":\"idf\"}"]],"truncated":false,)"
            R"("hnsw_config":{"m":16,"ef_construct":100,"full_scan_threshold":10000},)"
            R"("quantization_config":null})");
  // A collection with no vectors and no indexes gives empty tables with their columns. The two
  // configuration members are then null, not left out.
  server_.route("GET", "/collections/bare",
                body(R"({"status":"ok","result":{"config":{"params":{}}}})"));
  EXPECT_EQ(view_text(*session, "vectors", R"({"collection":"bare"})"),
            R"({"columns":["name","kind","dimensions","distance","on_disk","configuration"],)"
            R"("row_count":0,"rows":[],"truncated":false,"hnsw_config":null,)"
            R"("quantization_config":null})");
  // An index without parameters has a null cell; one with them shows their JSON text. The number
  // of indexed points is text, like other cells.
  EXPECT_EQ(
      view_text(*session, "indexes", R"({"collection":"products"})"),
      R"({"columns":["field","type","indexed_points","parameters"],"row_count":2,"rows":[)"
      R"(["category","keyword","1200",null],)"
      R"(["price","float","1180","{\"type\":\"float\",\"range\":true}"]],"truncated":false})");
  EXPECT_EQ(view_text(*session, "indexes", R"({"collection":"bare"})"),
            R"({"columns":["field","type","indexed_points","parameters"],"row_count":0,)"
            R"("rows":[],"truncated":false})");
  // Without a collection to look at, the view fails as invalid input and does not pick one itself.
  EXPECT_EQ(view_text(*session, "indexes", "null"), "error: invalid input: Choose a collection");
}

// Follows a cursor from one page to the next: the view gives the next offset as JSON text, the
// caller hands that text back unchanged, and the request carries the value it parses to. Cursors
// that are no point ID are refused.
TEST_F(QdrantViewsTest, PointsCursorRoundTrip) {
  // The request's body decides the page: one without an offset gets the first, one with an offset
  // the second.
  server_.route("POST", "/collections/products/points/scroll", [](const CapturedRequest& request) {
    return request.body.find("\"offset\"") == std::string::npos ? answer("scroll_page1.json")
                                                                : answer("scroll_page2.json");
  });
  auto session = open();
  auto first = session->load_view("points", parse(R"({"collection":"products"})"));
  ASSERT_TRUE(first.has_value()) << core_error_display(first.error());
  EXPECT_EQ(server_.requests().back().body,
            R"({"limit":100,"with_payload":true,"with_vector":false})");
  EXPECT_EQ(server_.requests().back().query, "timeout=8");
  // The quotes belong to the cursor: they make it the JSON text of a string, so that it parses
  // back to the UUID the server gave.
  const json::Value cursor = *first->find("next_page_offset");
  ASSERT_TRUE(cursor.is_string());
  EXPECT_EQ(cursor.as_string(), "\"8f3e3c5a-2c0e-4c43-9d1e-1b4f1cf1a2b7\"");

  json::Object params{{"collection", "products"}, {"cursor", cursor}};
  auto second = session->load_view("points", params);
  ASSERT_TRUE(second.has_value()) << core_error_display(second.error());
  EXPECT_EQ(server_.requests().back().body,
            // The checker's member removals put the offset first.
            R"({"offset":"8f3e3c5a-2c0e-4c43-9d1e-1b4f1cf1a2b7","limit":100,)"
            R"("with_payload":true,"with_vector":false})");
  EXPECT_EQ(text(*second),
            R"({"columns":["id","payload"],"row_count":1,"rows":[["3","{\"city\":\"Paris\"}"]],)"
            R"("truncated":false,"next_page_offset":null})");

  // The same text without inner quotes parses to a number, and must reach the server as the number
  // 42, not as a string.
  json::Object numeric{{"collection", "products"}, {"cursor", "42"}};
  ASSERT_TRUE(session->load_view("points", numeric).has_value());
  EXPECT_NE(server_.requests().back().body.find(R"("offset":42)"), std::string::npos);

  // The three refusals fail at two steps. A bare UUID is not JSON, so it is no cursor at all.
  // "page-2" in quotes and 1.5 both parse, but one is no UUID and the other no whole number, so
  // neither can be a point ID.
  EXPECT_EQ(
      view_text(*session, "points",
                R"({"collection":"products","cursor":"8f3e3c5a-2c0e-4c43-9d1e-1b4f1cf1a2b7"})"),
      "error: invalid input: Invalid point cursor");
  EXPECT_EQ(view_text(*session, "points", R"({"collection":"products","cursor":"\"page-2\""})"),
            "error: invalid input: scroll offset must be a point ID returned by the server");
  EXPECT_EQ(view_text(*session, "points", R"({"collection":"products","cursor":"1.5"})"),
            "error: invalid input: scroll offset must be a point ID returned by the server");
  // A cursor that is not a string reads the first page.
  ASSERT_TRUE(session->load_view("points", parse(R"({"collection":"products","cursor":7})")));
  EXPECT_EQ(server_.requests().back().body,
            R"({"limit":100,"with_payload":true,"with_vector":false})");
}

// Each member of the result is a row, in the server's order: strings and numbers as plain text, an
// object as its JSON text, null as a null cell.
TEST_F(QdrantViewsTest, Cluster) {
  server_.route("GET", "/cluster",
                body(R"({"status":"ok","result":{"status":"enabled","peer_id":42,)"
                     R"("peers":{"42":{"uri":"http://q1:6335/"}},"raft_info":null}})"));
  auto session = open();
  EXPECT_EQ(view_text(*session, "cluster", "null"),
            R"({"columns":["property","value"],"row_count":4,"rows":[["status","enabled"],)"
            R"(["peer_id","42"],["peers","{\"42\":{\"uri\":\"http://q1:6335/\"}}"],)"
            R"(["raft_info",null]],"truncated":false})");
  // A result that is an array has no members to list, so the view fails instead of showing an
  // empty table.
  server_.route("GET", "/cluster", body(R"({"status":"ok","result":[1]})"));
  EXPECT_EQ(view_text(*session, "cluster", "null"),
            "error: Qdrant returned an unexpected response structure");
}

}  // namespace
}  // namespace tavolk::qdrant
