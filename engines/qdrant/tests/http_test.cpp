#include <filesystem>
#include <fstream>

#include "http.hpp"
#include "qdrant_test_support.hpp"
#include "tavolk/testing/hostile_hosts.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::qdrant {
namespace {

using namespace testing;

// The host setter's own step: a port after the name is cut off before core's host parser
// reads the rest (testing/hostile_hosts.hpp holds the parser's cases).
TEST(QdrantUrlHost, CutsAPortBeforeParsing) {
  struct Case {
    std::string input;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"qdrant.example.com:6334", "qdrant.example.com"},
      {"Qdrant.Example.com:", "qdrant.example.com"},
      {":6333", std::nullopt},
      {"[::1]:6333", "[::1]"},
      {"[::1", std::nullopt},
      {"256.0.0.1:6333", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qdrant_url_host(c.input), c.host) << c.input;
}

TEST(QdrantUrlHost, EncodesPathSegments) {
  EXPECT_EQ(qdrant_encode_segment("my docs"), "my%20docs");
  EXPECT_EQ(qdrant_encode_segment("a/b\\c%d?e#f"), "a%2Fb%5Cc%25d%3Fe%23f");
  EXPECT_EQ(qdrant_encode_segment("é"), "%C3%A9");
  EXPECT_EQ(qdrant_encode_segment("plain-name_1.x"), "plain-name_1.x");
}

ConnectionConfig plain_config(std::string host, std::uint16_t port = 6333) {
  ConnectionConfig config;
  config.name = "q";
  config.engine = EngineKind::Qdrant;
  config.host = std::move(host);
  config.port = port;
  return config;
}

std::string config_error(const ConnectionConfig& config, std::optional<std::string> key = {},
                         std::optional<TunnelAddress> tunnel = {}) {
  auto client = qdrant_client_config(config, key, tunnel, test_limits());
  if (client) return "ok " + client->base_url();
  EXPECT_EQ(client.error().kind(), CoreError::Kind::InvalidInput);
  return client.error().text();
}

TEST(QdrantClientConfig, ChecksTheHost) {
  EXPECT_EQ(config_error(plain_config("  qdrant.local \t")), "ok http://qdrant.local:6333/");
  EXPECT_EQ(config_error(plain_config("qdrant.local:7000")), "ok http://qdrant.local:6333/");
  EXPECT_EQ(config_error(plain_config("[::1]")), "ok http://[::1]:6333/");
  EXPECT_EQ(config_error(plain_config("qdrant.local", 80)), "ok http://qdrant.local/");
  for (std::string bad :
       {"http://qdrant.local", "qdrant.local/path", "user@qdrant.local", "qdrant local",
        "qdrant.local?x", "qdrant.local#x", "a\\b", "qdrant\u00a0local"})
    EXPECT_EQ(config_error(plain_config(bad)), "Enter a Qdrant hostname without a URL or path")
        << bad;
  EXPECT_EQ(config_error(plain_config(":6333")), "Invalid Qdrant hostname");
  EXPECT_EQ(config_error(plain_config("a<b")), "Invalid Qdrant hostname");
}

// Every host of the shared table: its URL host, or the engine's text before any lookup.
TEST(QdrantClientConfig, TheHostTable) {
  for (const auto& c : tavolk::testing::kHostCases) {
    EXPECT_EQ(
        config_error(plain_config(std::string(c.host))),
        c.url_host ? "ok http://" + std::string(*c.url_host) + ":6333/" : "Invalid Qdrant hostname")
        << c.host;
  }
}

TEST(QdrantClientConfig, TlsThroughATunnelNeedsAName) {
  ConnectionConfig config = plain_config("10.0.0.5");
  config.tls = TlsMode::Require;
  const TunnelAddress tunnel{"127.0.0.1", 40000};
  const std::string needs_name =
      "Qdrant TLS through SSH requires the server DNS hostname for certificate verification.";
  EXPECT_EQ(config_error(config, {}, tunnel), needs_name);
  config.host = "fe80::1";
  EXPECT_EQ(config_error(config, {}, tunnel), needs_name);
  config.host = "Qdrant.Internal";
  EXPECT_EQ(config_error(config, {}, tunnel), "ok https://qdrant.internal:40000/");
  config.tls = TlsMode::Disable;
  EXPECT_EQ(config_error(config, {}, tunnel), "ok http://127.0.0.1:40000/");
}

TEST(QdrantClientConfig, ChecksTheApiKeyBytes) {
  const ConnectionConfig config = plain_config("q.local");
  EXPECT_EQ(config_error(config, "with\ttab and ünïcode"), "ok http://q.local:6333/");
  EXPECT_EQ(config_error(config, "line\nbreak"), "Invalid API key header");
  EXPECT_EQ(config_error(config, std::string("nul\0byte", 8)), "Invalid API key header");
  EXPECT_EQ(config_error(config, "del\x7f"), "Invalid API key header");
  auto empty = qdrant_client_config(config, std::string(), std::nullopt, test_limits());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->api_key.has_value());
}

TEST(QdrantClientConfig, ReadsTheCaFileWithItsOwnTexts) {
  tavolk::testing::TempFolder folder;
  ConnectionConfig config = plain_config("localhost");
  config.tls = TlsMode::Require;
  config.tls_ca_file = folder.path().string();
  EXPECT_EQ(config_error(config), "Choose a PEM CA certificate file");
  config.tls_ca_file = (folder.path() / "missing.pem").string();
  EXPECT_EQ(config_error(config).rfind("Could not read CA certificate: ", 0), 0u);
  const auto big = folder.path() / "big.pem";
  std::ofstream(big) << std::string((1u << 20) + 1, 'x');
  config.tls_ca_file = big.string();
  EXPECT_EQ(config_error(config), "CA certificate bundle exceeds 1 MiB");
  const auto empty = folder.path() / "empty.pem";
  std::ofstream(empty) << std::string(1u << 20, 'x');  // exactly the limit: read, no PEM
  config.tls_ca_file = empty.string();
  EXPECT_EQ(config_error(config), "The CA file contains no PEM certificates");
  const auto broken = folder.path() / "broken.pem";
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  config.tls_ca_file = broken.string();
  EXPECT_EQ(config_error(config), "Invalid PEM CA certificate");
  config.tls_ca_file = "   ";
  EXPECT_EQ(config_error(config), "ok https://localhost:6333/");
}

class QdrantRequestTest : public ::testing::Test {
 protected:
  QdrantClient client(std::optional<std::string> key = {}, QdrantLimits limits = test_limits()) {
    auto made = qdrant_client_config(config_for(server_), key, std::nullopt, limits);
    if (!made) throw std::runtime_error(made.error().text());
    return *made;
  }
  std::string error_of(const Result<json::Value>& result) {
    if (result) return "ok " + text(*result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Query);
    return result.error().text();
  }

  FakeHttpServer server_;
};

TEST_F(QdrantRequestTest, GetsWithoutQueryAndPostsWithTheServerTimeout) {
  // The fake hands routes the decoded path.
  server_.route("GET", "/collections/my docs", body(R"({"status":"ok","result":{"a":1.0}})"));
  server_.route("POST", "/collections/c/points/count", body(R"({"status":"ok","result":[]})"));
  const QdrantClient c = client("k3y");
  EXPECT_EQ(error_of(qdrant_request(c, {"collections", "my docs"}, nullptr, true)),
            R"(ok {"a":1.0})");
  const json::Value request = parse(R"({"exact":false,"filter":{"must":[]}})");
  EXPECT_EQ(error_of(qdrant_request(c, {"collections", "c", "points", "count"}, &request, true)),
            "ok []");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("api-key"), "k3y");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].query, "timeout=8");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"exact":false,"filter":{"must":[]}})");
  EXPECT_EQ(qdrant_request(c, {}, nullptr, false).error().text(),
            "Qdrant returned invalid JSON (HTTP 404)");
  EXPECT_EQ(server_.requests().back().path, "/");
}

TEST_F(QdrantRequestTest, NoKeyNoHeader) {
  server_.route("GET", "/", answer("root.json"));
  ASSERT_TRUE(qdrant_request(client(std::string()), {}, nullptr, false).has_value());
  EXPECT_FALSE(server_.requests().back().has_header("api-key"));
}

TEST_F(QdrantRequestTest, JudgesStatusAndEnvelope) {
  struct Case {
    int status;
    std::string body;
    bool result_only;
    std::string expected;
  };
  const Case cases[] = {
      {200, R"({"status":"ok","result":null})", true, "ok null"},
      {200, R"({"status":"ok"})", true, "Qdrant response has no result"},
      {200, R"({"status":"ok"})", false, R"(ok {"status":"ok"})"},
      {200, R"({"status":"accepted","result":1})", true,
       "Qdrant HTTP 200: Unexpected response from Qdrant"},
      {200, R"({"status":"accepted","result":1})", false, R"(ok {"status":"accepted","result":1})"},
      {200, "<html>hello</html>", true, "Qdrant returned invalid JSON (HTTP 200)"},
      {502, "<html>bad gateway</html>", true, "Qdrant returned invalid JSON (HTTP 502)"},
      {500, R"({"status":"failed"})", true, "Qdrant HTTP 500: Unexpected response from Qdrant"},
      {400, R"({"status":{"error":"Wrong input: bad filter"}})", true,
       "Qdrant HTTP 400: Wrong input: bad filter"},
      {404, R"({"status":{"error":"Not found"},"result":null})", false,
       "Qdrant HTTP 404: Not found"},
      {301, R"({"status":"ok","result":1})", true,
       "Qdrant redirects are refused; use the final server hostname."},
      {308, "", true, "Qdrant redirects are refused; use the final server hostname."},
      {401, R"({"status":"ok","result":1})", true,
       "Qdrant access denied. Check the API key and collection permissions."},
      {403, "forbidden", true,
       "Qdrant access denied. Check the API key and collection permissions."},
  };
  const QdrantClient c = client();
  for (const Case& k : cases) {
    FakeAnswer a = body(k.body, k.status);
    if (k.status >= 300 && k.status < 400) a.headers.emplace_back("Location", server_.url("/x"));
    server_.route("GET", "/case", a);
    EXPECT_EQ(error_of(qdrant_request(c, {"case"}, nullptr, k.result_only)), k.expected)
        << k.status << " " << k.body;
  }
  EXPECT_EQ(server_.request_count(), std::size(cases));  // no redirect was followed
}

TEST_F(QdrantRequestTest, RedactsTheKeyBeforeCuttingTheServerText) {
  const std::string key = "sekret-key";
  const QdrantClient c = client(key);
  // The key straddles character 500: redacting after the cut would leave "sekret" visible.
  std::string message = "é" + std::string(494, 'x') + key + " and " + key + std::string(200, 'y');
  server_.route("GET", "/bad",
                body(text(json::Object{{"status", json::Object{{"error", message}}}}), 400));
  const std::string error = error_of(qdrant_request(c, {"bad"}, nullptr, true));
  EXPECT_EQ(error, "Qdrant HTTP 400: é" + std::string(494, 'x') + "[reda");
  EXPECT_EQ(error.find("sekret"), std::string::npos);

  server_.route(
      "GET", "/twice",
      body(text(json::Object{{"status", json::Object{{"error", key + "|" + key}}}}), 500));
  EXPECT_EQ(error_of(qdrant_request(c, {"twice"}, nullptr, true)),
            "Qdrant HTTP 500: [redacted]|[redacted]");
  server_.route(
      "GET", "/long",
      body(text(json::Object{{"status", json::Object{{"error", std::string(600, 'z')}}}}), 500));
  EXPECT_EQ(error_of(qdrant_request(c, {"long"}, nullptr, true)),
            "Qdrant HTTP 500: " + std::string(500, 'z'));
}

TEST_F(QdrantRequestTest, CapsTheBodyWhileReading) {
  QdrantLimits limits = test_limits();
  limits.max_body_bytes = 64;
  const QdrantClient c = client({}, limits);
  const std::string exact = R"({"status":"ok","result":")" + std::string(64 - 27, 'a') + R"("})";
  ASSERT_EQ(exact.size(), 64u);
  server_.route("GET", "/exact", body(exact));
  EXPECT_TRUE(qdrant_request(c, {"exact"}, nullptr, true).has_value());
  const std::string too_large =
      "Qdrant result exceeds 8 MiB; request fewer points or payload fields";
  server_.route("GET", "/over", body(exact + " "));
  EXPECT_EQ(error_of(qdrant_request(c, {"over"}, nullptr, true)), too_large);
  FakeAnswer chunked = body(exact + "      ");
  chunked.chunked = true;
  server_.route("GET", "/chunked", chunked);
  EXPECT_EQ(error_of(qdrant_request(c, {"chunked"}, nullptr, true)), too_large);
  server_.route("GET", "/denied", body(std::string(100, 'x'), 403));  // read before judged
  EXPECT_EQ(error_of(qdrant_request(c, {"denied"}, nullptr, true)), too_large);
}

TEST_F(QdrantRequestTest, TimeoutsAndRefusedConnections) {
  QdrantLimits limits = test_limits();
  limits.request_timeout = std::chrono::milliseconds(150);
  FakeAnswer slow = body(R"({"status":"ok","result":1})");
  slow.delay = std::chrono::milliseconds(3000);
  server_.route("GET", "/slow", slow);
  EXPECT_EQ(error_of(qdrant_request(client({}, limits), {"slow"}, nullptr, true)),
            "Qdrant request exceeded its timeout");

  ConnectionConfig closed = plain_config("127.0.0.1", 1);
  auto c = qdrant_client_config(closed, std::nullopt, std::nullopt, test_limits());
  ASSERT_TRUE(c.has_value());
  const std::string error = error_of(qdrant_request(*c, {"collections"}, nullptr, true));
  EXPECT_EQ(error.rfind("Qdrant request failed: ", 0), 0u) << error;
  EXPECT_EQ(error.find("127.0.0.1:1/"), std::string::npos) << error;
}

TEST_F(QdrantRequestTest, PointsRequestsCheckTheResultShape) {
  const QdrantClient c = client();
  const json::Value request = parse("{}");
  struct Case {
    std::string operation, path, result;
    bool ok;
  };
  const Case cases[] = {
      {"count", "/collections/c/points/count", R"({"count":12})", true},
      {"count", "/collections/c/points/count", R"({"count":-1})", false},
      {"count", "/collections/c/points/count", R"({"count":1.5})", false},
      {"count", "/collections/c/points/count", R"({"count":1e2})", false},
      {"retrieve", "/collections/c/points", "[]", true},
      {"retrieve", "/collections/c/points", R"({"points":[]})", false},
      {"scroll", "/collections/c/points/scroll", R"({"points":[],"next_page_offset":null})", true},
      {"scroll", "/collections/c/points/scroll", R"({"next_page_offset":null})", false},
      {"query", "/collections/c/points/query", R"({"points":{}})", false},
  };
  for (const Case& k : cases) {
    server_.route("POST", k.path, body(R"({"status":"ok","result":)" + k.result + "}"));
    auto result = qdrant_points_request(c, "c", k.operation, request);
    EXPECT_EQ(result.has_value(), k.ok) << k.operation << " " << k.result;
    if (!k.ok) {
      EXPECT_EQ(result.error().text(), "Qdrant returned an unexpected response structure");
    }
    EXPECT_EQ(server_.requests().back().query, "timeout=8");
  }
}

TEST(QdrantTls, VerifiesTheServerAlsoThroughATunnel) {
  tavolk::testing::TempFolder folder;
  auto certificates = tavolk::testing::make_test_certificates(folder.path());
  FakeHttpServer server(certificates, FakeHttpServer::Certificate::RightName);
  server.route("GET", "/", answer("root.json"));
  ConnectionConfig config = config_for(server);
  config.host = "LOCALHOST";
  config.port = 6333;  // only the tunnel knows the real port
  config.tls_ca_file = certificates.ca_file.string();
  const TunnelAddress tunnel{"127.0.0.1", server.port()};
  auto c = qdrant_client_config(config, std::nullopt, tunnel, test_limits());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_TRUE(qdrant_request(*c, {}, nullptr, false).has_value());
  EXPECT_EQ(server.requests().back().header("Host"), "localhost:" + std::to_string(server.port()));

  config.tls_ca_file = certificates.other_ca_file.string();
  auto untrusted = qdrant_client_config(config, std::nullopt, tunnel, test_limits());
  ASSERT_TRUE(untrusted.has_value());
  auto refused = qdrant_request(*untrusted, {}, nullptr, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text().rfind("Qdrant request failed: ", 0), 0u);
}

}  // namespace
}  // namespace tavolk::qdrant
