/*
 * Checks how a Qdrant connection is opened, from the version and name rules through the probe
 * requests to the views of the opened session. The fixture's tests run a connector against an
 * in-process fake HTTP server whose routes are replaced to provoke a failure, and compare the
 * exact error text. Connecting checks the configuration first, then reads the root document, the
 * collections or the scoped collection, and the cluster state. Routes changed after a session is
 * open affect only its later requests, so the order of route and connect calls matters.
 */
#include "catalogue.hpp"
#include "qdrant_test_support.hpp"

namespace tavolk::qdrant {
namespace {

using namespace testing;

TEST(QdrantVersionRule, AcceptsOneTenAndNewer) {
  // "2" passes without a minor number while "1" below does not, since a bare 1 does not show that
  // it is at least 1.10. "10.1" guards against comparing the major number as text.
  for (std::string_view good : {"1.10.0", "1.12.4", "1.12.4-rc1", "2.0.0", "2.0", "2", "10.1"})
    EXPECT_TRUE(qdrant_version_supported(good)) << good;
  // "1.9.9" would pass if minor numbers were compared as text, because "9" sorts after "10".
  // "4294967296.0" is 2^32, one more than a 32-bit unsigned integer holds, and is refused although
  // its value is far above 1.
  for (std::string_view bad :
       {"1.9.9", "1.9.7", "1", "0.11.0", "1.x", "v1.12.0", "", "1.-10", "4294967296.0"})
    EXPECT_FALSE(qdrant_version_supported(bad)) << bad;
}

TEST(QdrantCollectionName, Check) {
  // 255 bytes is the longest name accepted, and 256 is refused below. A dot within a name is fine;
  // only "." and ".." as whole names are refused, being path steps.
  for (std::string good : {std::string("a"), std::string(255, 'n'), std::string("my docs"),
                           std::string("a-b"), std::string("ünïcode"), std::string("a.b")})
    EXPECT_TRUE(qdrant_check_collection(good).has_value()) << good;
  // The name becomes a segment of the request path, where a slash, "?", "#" or "%" would change
  // what is requested. U+0085 is a control character outside ASCII, so testing for bytes below
  // 0x20 would miss it. No "b" follows \x7f because a hex digit there would join the escape.
  for (std::string bad :
       {std::string(), std::string(256, 'n'), std::string("."), std::string(".."),
        std::string("a/b"), std::string("a\\b"), std::string("a?b"), std::string("a#b"),
        std::string("a%b"), std::string("a\tb"), std::string("a\u0085b"), std::string("a\x7f")}) {
    auto checked = qdrant_check_collection(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error().text(), "Choose a collection name without path separators");
  }
}

class QdrantConnectTest : public ::testing::Test {
 protected:
  // A later route call for the same method and path replaces the healthy answer set here, so a
  // test states only what differs.
  void SetUp() override { route_healthy_server(server_); }
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> key = {},
                                                 QdrantLimits limits = test_limits()) {
    // The last argument is the tunnel address; none means that the configured host and port are
    // used directly.
    return QdrantConnector(limits).connect(config, std::move(key), std::nullopt);
  }
  // Success maps to "connected", so one comparison covers both outcomes and a failed expectation
  // prints the actual error. The displayed form can carry a prefix for the error's kind, such as
  // "invalid input: ", which text() leaves out.
  std::string error_of(const Result<std::unique_ptr<EngineSession>>& opened) {
    return opened ? "connected" : core_error_display(opened.error());
  }
  // GoogleTest builds a new fixture for each test, so the request count starts at zero and routes
  // do not leak between tests.
  FakeHttpServer server_;
};

TEST_F(QdrantConnectTest, ConnectsAndListsViews) {
  auto session = connect(config_for(server_), "k");
  ASSERT_TRUE(session.has_value()) << error_of(session);
  const ServerInfo& info = (*session)->server();
  EXPECT_EQ(info.engine, EngineKind::Qdrant);
  EXPECT_EQ(info.flavor, "Qdrant");
  EXPECT_EQ(info.version, "1.12.4");
  std::vector<std::string> ids;
  for (const ViewDescriptor& view : (*session)->views()) ids.push_back(view.id + ":" + view.title);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"overview:Overview", "collections:Collections",
                                      "vectors:Vectors", "indexes:Payload indexes", "points:Points",
                                      "cluster:Cluster", "console:Query console"}));
  // The views were listed before these requests are read, so the exact list below also shows that
  // views() sends nothing.
  std::vector<std::string> paths;
  for (const CapturedRequest& r : server_.requests()) {
    paths.push_back(r.method + " " + r.path);
    EXPECT_EQ(r.header("api-key"), "k");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /", "GET /collections", "GET /cluster"}));
}

TEST_F(QdrantConnectTest, PlainConnectionsThroughATunnelGoToItsEnd) {
  ConnectionConfig config = config_for(server_);
  config.host = "qdrant.internal";  // only reachable through the tunnel
  config.port = 6333;
  auto session = QdrantConnector(test_limits())
                     .connect(config, std::nullopt, TunnelAddress{"127.0.0.1", server_.port()});
  ASSERT_TRUE(session.has_value()) << error_of(session);
  // The Host header names the tunnel's local end, not the configured host and port.
  for (const CapturedRequest& r : server_.requests())
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(QdrantConnectTest, ClusterFailureOnlyHidesTheView) {
  server_.route("GET", "/cluster", answer("cluster_forbidden.json", 403));
  auto session = connect(config_for(server_));
  ASSERT_TRUE(session.has_value()) << error_of(session);
  auto views = (*session)->views();
  // One fewer than the seven views of a healthy server: "cluster" is gone and the others stay.
  ASSERT_EQ(views.size(), 6u);
  EXPECT_EQ(views.back().id, "console");
  // Asking for the hidden view by its id gives the same error as an id that does not exist,
  // because qdrant_view_body accepts "cluster" only while the session has it available.
  auto cluster = (*session)->load_view("cluster", nullptr);
  ASSERT_FALSE(cluster.has_value());
  EXPECT_EQ(cluster.error().kind(), CoreError::Kind::UnknownView);
  EXPECT_EQ(cluster.error().text(), "cluster");
}

TEST_F(QdrantConnectTest, VersionAndRootDocument) {
  struct Case {
    std::string root, expected;
  };
  // A version that is a JSON number, a missing version and a root that is no object all mean "not
  // a Qdrant server"; the advice to upgrade is kept for a version string that is too old or lacks
  // its minor number.
  const Case cases[] = {
      {R"({"version":"1.10.0"})", "connected"},
      {R"({"version":"2.0.0"})", "connected"},
      {R"({"version":"1.9.9"})", "Qdrant 1.10 or newer is required for the Query API"},
      {R"({"version":"1"})", "Qdrant 1.10 or newer is required for the Query API"},
      {R"({"version":1.12})", "The endpoint is not a Qdrant REST server"},
      {R"({"title":"something else"})", "The endpoint is not a Qdrant REST server"},
      {R"(["version"])", "The endpoint is not a Qdrant REST server"},
  };
  for (const Case& c : cases) {
    server_.route("GET", "/", body(c.root));
    auto opened = connect(config_for(server_));
    EXPECT_EQ(error_of(opened), c.expected) << c.root;
    if (!opened) {
      EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
    }
  }
}

TEST_F(QdrantConnectTest, ScopeIsCheckedBeforeAnyRequest) {
  ConnectionConfig config = config_for(server_);
  for (std::string bad :
       {std::string(".."), std::string("."), std::string("a/b"), std::string(256, 'x')}) {
    config.database = bad;
    EXPECT_EQ(error_of(connect(config)),
              "invalid input: Choose a collection name without path separators");
  }
  // Still zero after four refused scopes, so the name check runs before the first probe.
  EXPECT_EQ(server_.request_count(), 0u);
  config.database = std::string(255, 'x');
  // At 255 characters the name passes the local check, so this error comes from the server's
  // answer instead.
  EXPECT_EQ(error_of(connect(config)), "Qdrant returned invalid JSON (HTTP 404)");
  config.database = "";  // no scope
  EXPECT_EQ(error_of(connect(config)), "connected");
  config.database = "Articles";
  EXPECT_EQ(error_of(connect(config)),
            "Qdrant HTTP 404: Not found: Collection `Articles` doesn't exist!");
  config.database = "products";
  auto scoped = connect(config);
  ASSERT_TRUE(scoped.has_value());
  // One more request follows the lookup of the scoped collection, which puts it second from the
  // end.
  EXPECT_EQ(server_.requests()[server_.request_count() - 2].path, "/collections/products");
}

TEST_F(QdrantConnectTest, ScopedCollectionWithoutParamsIsRefused) {
  // The status is "ok" and "config" is present, yet a null "params" is enough to refuse the scope.
  server_.route("GET", "/collections/odd",
                body(R"({"status":"ok","result":{"config":{"params":null}}})"));
  ConnectionConfig config = config_for(server_);
  config.database = "odd";
  EXPECT_EQ(error_of(connect(config)), "Qdrant returned an unexpected response structure");
}

TEST_F(QdrantConnectTest, ConfigurationErrorsComeFirst) {
  ConnectionConfig config = config_for(server_);
  // A host of only blanks counts as missing.
  config.host = " ";
  EXPECT_EQ(error_of(connect(config)), "invalid input: host is required");
  config.host = "127.0.0.1";
  config.tls_ca_file = "/ca.pem";
  EXPECT_EQ(error_of(connect(config)),
            "invalid input: A CA certificate requires TLS to be enabled");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(QdrantConnectTest, ABadNameInTheListIsLeftOut) {
  server_.route("GET", "/collections",
                body(R"({"status":"ok","result":{"collections":[{"name":"b"},{"name":"x/y"},)"
                     R"({"name":"a"}]}})"));
  auto session = connect(config_for(server_));
  ASSERT_TRUE(session.has_value()) << error_of(session);
  auto listed = (*session)->load_view("collections", nullptr);
  ASSERT_TRUE(listed.has_value());
  // The server lists "b" before "a", and the view returns them sorted. The name with a slash is
  // counted and explained in a warning rather than failing the connection.
  EXPECT_EQ(text(*listed),
            R"({"collections":[{"name":"a"},{"name":"b"}],"truncated":false,"scoped":false,)"
            R"("left_out":1,"warnings":["1 collection is not shown: its name holds \"/\" and )"
            R"(cannot be used in a request"]})");
  // A name that is no string is treated differently from an unusable one: the whole list is
  // rejected and connecting fails.
  server_.route("GET", "/collections",
                body(R"({"status":"ok","result":{"collections":[{"name":5}]}})"));
  EXPECT_EQ(error_of(connect(config_for(server_))),
            "Qdrant returned an unexpected response structure");
}

TEST_F(QdrantConnectTest, ProbeAndViewDeadlines) {
  QdrantLimits limits = test_limits();
  // The fake server's 2000 ms delays are ten times these limits, so a delayed answer cannot arrive
  // in time. The expected messages still say 15 seconds, as their wording does not follow the
  // limits passed in.
  limits.probe = std::chrono::milliseconds(200);
  limits.view = std::chrono::milliseconds(200);
  FakeAnswer slow = answer("collections.json");
  slow.delay = std::chrono::milliseconds(2000);
  server_.route("GET", "/collections", slow);
  auto opened = connect(config_for(server_), {}, limits);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(opened.error().text(), "Qdrant connection checks exceeded 15 seconds");

  // A slow cluster endpoint is still part of the checks.
  server_.route("GET", "/collections", answer("collections.json"));
  // Unlike a 403 from the same endpoint, which only hides the view, running out of time here fails
  // the connection.
  FakeAnswer slow_cluster = answer("cluster.json");
  slow_cluster.delay = std::chrono::milliseconds(2000);
  server_.route("GET", "/cluster", slow_cluster);
  EXPECT_EQ(error_of(connect(config_for(server_), {}, limits)),
            "Qdrant connection checks exceeded 15 seconds");

  server_.route("GET", "/cluster", answer("cluster.json"));
  auto session = connect(config_for(server_), {}, limits);
  ASSERT_TRUE(session.has_value()) << error_of(session);
  // Slowed only after the session is open, since connecting reads this path too. The timeout is
  // then a Query error, not a Connection one.
  server_.route("GET", "/collections", slow);
  auto view = (*session)->load_view("collections", nullptr);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(view.error().text(), "Qdrant view exceeded 15 seconds");
  // The overview turns a slow collection into a warning inside; the limit still wins.
  server_.route("GET", "/collections", answer("collections.json"));
  FakeAnswer slow_info = answer("collection_images.json");
  slow_info.delay = std::chrono::milliseconds(2000);
  server_.route("GET", "/collections/images", slow_info);
  EXPECT_EQ((*session)->load_view("overview", nullptr).error().text(),
            "Qdrant view exceeded 15 seconds");
}

TEST_F(QdrantConnectTest, SeriesAndUnknownViews) {
  auto session = open_session(config_for(server_));
  auto sample = session->load_series();
  ASSERT_TRUE(sample.has_value());
  ASSERT_EQ(sample->gauges.size(), 1u);
  EXPECT_EQ(sample->gauges[0].first, "probe.latency_ms");
  EXPECT_GE(sample->gauges[0].second, 0.0);
  EXPECT_TRUE(sample->counters.empty());
  // The body has no error message to quote, so the text falls back to a general phrase after the
  // status.
  server_.route("GET", "/", body("{}", 500));
  auto failed = session->load_series();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Qdrant HTTP 500: Unexpected response from Qdrant");

  // "Overview" is the view's title; ids are matched exactly, and the id is in lower case.
  auto unknown = session->load_view("Overview", nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(core_error_display(unknown.error()), "unknown view: Overview");
}

TEST(QdrantViewCollection, PicksTheCollection) {
  const std::optional<std::string> none;
  const std::optional<std::string> scope = "docs";
  // A collection that is no string counts as not chosen: without a scope that is an error, with
  // one the scope is used. Only a string naming another collection conflicts with the scope.
  EXPECT_EQ(qdrant_view_collection(none, parse(R"({"collection":5})")).error().text(),
            "Choose a collection");
  EXPECT_EQ(qdrant_view_collection(none, json::Value()).error().text(), "Choose a collection");
  EXPECT_EQ(*qdrant_view_collection(scope, parse(R"({"collection":5})")), "docs");
  EXPECT_EQ(*qdrant_view_collection(none, parse(R"({"collection":"a b"})")), "a b");
  EXPECT_EQ(qdrant_view_collection(scope, parse(R"({"collection":"other"})")).error().text(),
            "This connection is scoped to a different collection");
  EXPECT_EQ(qdrant_view_collection(none, parse(R"({"collection":".."})")).error().text(),
            "Choose a collection name without path separators");
}

}  // namespace
}  // namespace tavolk::qdrant
