// The HTTP client: configuration rules, URL building, status and size rules, trust roots,
// the proxy and redirect refusals, and the connect probe.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "console.hpp"
#include "http.hpp"
#include "support.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/opensearch/opensearch.hpp"
#include "tavolk/testing/hostile_hosts.hpp"
#include "tavolk/testing/loopback_listener.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::opensearch {
namespace {

using test::config_for;
using test::root_document;
using testing::FakeAnswer;
using testing::FakeHttpServer;

// Checks the client from its configuration up to a live connection, against real loopback servers.
// Outcomes are flattened to one string, "ok ..." on success and the error's text otherwise, so a
// table row can state either with one expected value. Configuration and URL tests build a client
// without sending a request; the server, TLS and connect fixtures set a route on a fake server
// first, then send, and several read its request count to prove that something was not sent. Each
// fixture object belongs to one test, so routes and counts do not carry over.
std::string config_error(const ConnectionConfig& config,
                         const std::optional<std::string>& password = std::nullopt,
                         const std::optional<TunnelAddress>& tunnel = std::nullopt) {
  auto client = opensearch_client_config(config, password, tunnel);
  return client ? "ok " + client->base_url : client.error().text();
}

// Every host of the shared table: its URL host, or the engine's text before any lookup.
TEST(ClientConfig, TheHostTable) {
  // A case without url_host is one the engine has to refuse. The host goes into the message
  // because all the rows share this one assertion.
  for (const auto& c : testing::kHostCases) {
    EXPECT_EQ(config_error(config_for(9200, std::string(c.host))),
              c.url_host ? "ok http://" + std::string(*c.url_host) + ":9200"
                         : "Invalid OpenSearch hostname")
        << c.host;
  }
}

TEST(ClientConfig, HostRules) {
  constexpr std::string_view kUrl = "Enter an OpenSearch hostname without a URL or path";
  const TunnelAddress tunnel{"127.0.0.1", 4100};
  struct Case {
    std::string host;
    TlsMode tls;
    bool tunnelled;
    std::string expected;
  };
  // Two refusals must stay apart. Blanks inside the name, a slash, a backslash, "@", "?" and "#"
  // look like a pasted URL and get the longer hint; an appended port or a "<" gets the plain
  // invalid-hostname text. Outer blanks are trimmed and capitals lowered, so "Search.Local" gives
  // search.local.
  const Case cases[] = {
      {"  search.local  ", TlsMode::Disable, false, "ok http://search.local:9200"},
      {"Search.Local", TlsMode::Require, false, "ok https://search.local:9200"},
      {"search local", TlsMode::Disable, false, std::string(kUrl)},
      {"search.local/", TlsMode::Disable, false, std::string(kUrl)},
      {"admin@search.local", TlsMode::Disable, false, std::string(kUrl)},
      {"search.local?x", TlsMode::Disable, false, std::string(kUrl)},
      {"search.local#x", TlsMode::Disable, false, std::string(kUrl)},
      {"search\\local", TlsMode::Disable, false, std::string(kUrl)},
      {"search\xe2\x80\x83local", TlsMode::Disable, false, std::string(kUrl)},
      {"search.local:9200", TlsMode::Disable, false, "Invalid OpenSearch hostname"},
      {"s<earch", TlsMode::Disable, false, "Invalid OpenSearch hostname"},
      {"b\xc3\xbc"
       "cher.example",
       TlsMode::Disable, false, "ok http://xn--bcher-kva.example:9200"},
      {"[::1]", TlsMode::Disable, false, "ok http://[::1]:9200"},
      {"10.0.0.5", TlsMode::Require, false, "ok https://10.0.0.5:9200"},
      {"10.0.0.5", TlsMode::Disable, true, "ok http://127.0.0.1:4100"},
      {"search.local", TlsMode::Disable, true, "ok http://127.0.0.1:4100"},
      {"Search.Local", TlsMode::Require, true, "ok https://search.local:4100"},
      {"10.0.0.5", TlsMode::Require, true,
       "OpenSearch TLS through SSH requires the server DNS hostname for certificate "
       "verification."},
      {"fd00::5", TlsMode::Require, true,
       "OpenSearch TLS through SSH requires the server DNS hostname for certificate "
       "verification."},
  };
  // The configuration is built anew for each row, so one row's TLS mode cannot leak into the next.
  for (const Case& c : cases) {
    ConnectionConfig config = config_for(9200, c.host);
    config.tls = c.tls;
    EXPECT_EQ(
        config_error(config, std::nullopt, c.tunnelled ? std::optional(tunnel) : std::nullopt),
        c.expected)
        << c.host;
  }
}

// A missing and an empty username behave alike: fine without a password, refused with one. A colon
// is refused because Basic authentication joins name and password with a colon, so a name holding
// one would be split in the wrong place on the server. Control characters are refused too, while
// other non-ASCII letters pass.
TEST(ClientConfig, CredentialRules) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string expected;
  };
  const Case cases[] = {
      {"", "", "ok"},
      {std::nullopt, std::nullopt, "ok"},
      {"", "secret", "A username is required with a password"},
      {std::nullopt, "secret", "A username is required with a password"},
      {"ad\tmin", "x", "Invalid OpenSearch username"},
      {"ad:min", "x", "Invalid OpenSearch username"},
      {"ad\xc2\x85min", "x", "Invalid OpenSearch username"},
      {"j\xc3\xbcrgen", "x", "ok"},
      {" admin ", "", "ok"},
  };
  for (const Case& c : cases) {
    ConnectionConfig config = config_for(9200, "h");
    config.username = c.user;
    auto client = opensearch_client_config(config, c.password, std::nullopt);
    EXPECT_EQ(client ? "ok" : client.error().text(), c.expected) << c.user.value_or("(none)");
    // Runs for accepted rows with a non-empty name. The row " admin " is the one that would show
    // trimming.
    if (client && c.user && !c.user->empty()) {
      EXPECT_EQ(client->username, c.user);  // stored as given, not trimmed
    }
  }
}

class CaFileTest : public ::testing::Test {
 protected:
  CaFileTest() : certificates_(testing::make_test_certificates(folder_.path())) {}

  std::string ca_text() {
    std::ifstream in(certificates_.ca_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary, so the file is flushed and closed at the end of that statement,
  // before the path is handed out. Binary mode keeps the byte count equal to text.size() on
  // platforms that translate newlines; the size limit test depends on that.
  std::string write(const std::string& name, const std::string& text) {
    auto path = folder_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Builds a client configuration and sends nothing, so the results concern the reading and
  // parsing of the file and not a handshake.
  std::string with_ca(const std::string& path, TlsMode tls = TlsMode::Require) {
    ConnectionConfig config = config_for(9200, "localhost");
    config.tls = tls;
    config.tls_ca_file = path;
    return config_error(config);
  }

  // Must stay declared before certificates_: members are initialised in declaration order, and the
  // constructor passes folder_.path() to the certificate maker.
  testing::TempFolder folder_;
  testing::TestCertificates certificates_;
};

TEST_F(CaFileTest, SizeKindAndContentRules) {
  std::string pem = ca_text();
  // Pads the real bundle with newlines to exactly 1 MiB (1,048,576 bytes), so it still parses and
  // size is the one thing under test. This file passes and the one with a single newline more
  // fails, which makes the limit inclusive. The subtraction is unsigned and needs a bundle smaller
  // than 1 MiB.
  std::string padded = pem + std::string((1u << 20) - pem.size(), '\n');
  ASSERT_EQ(padded.size(), 1u << 20);
  EXPECT_EQ(with_ca(write("exact.pem", padded)), "ok https://localhost:9200");
  EXPECT_EQ(with_ca(write("over.pem", padded + "\n")), "CA certificate bundle exceeds 1 MiB");
  EXPECT_EQ(with_ca(folder_.path().string()), "Choose a PEM CA certificate file");
  // Compares the prefix alone, since the rest of the message describes the failure and is not
  // fixed here.
  EXPECT_TRUE(with_ca((folder_.path() / "missing.pem").string())
                  .starts_with("Could not read the CA certificate file: "));
  EXPECT_EQ(with_ca(write("bad.pem",
                          "-----BEGIN CERTIFICATE-----\nnot base64!\n"
                          "-----END CERTIFICATE-----\n")),
            "Invalid PEM CA certificate");
  EXPECT_EQ(with_ca(write("empty.pem", "no certificates here\n")),
            "The CA file contains no PEM certificates");
  // A path of blanks counts as no CA file at all, not as a file that cannot be read.
  EXPECT_EQ(with_ca("   "), "ok https://localhost:9200");
  // Read even with TLS off: a broken file is reported when it is saved, not when TLS is on.
  EXPECT_EQ(with_ca(write("plain.pem", "nothing"), TlsMode::Disable),
            "The CA file contains no PEM certificates");
}

// A slash inside a segment becomes %2F, so an index name cannot add a path level. Blanks are
// written differently by place: %20 in the path, "+" in the query.
TEST(RequestUrl, EncodesSegmentsAndQueryPairs) {
  auto client = opensearch_client_config(config_for(9200, "h"), std::nullopt, std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ(opensearch_url(*client, {}, {}), "http://h:9200/");
  EXPECT_EQ(opensearch_url(*client, {"my index/x%", "_search"}, {}),
            "http://h:9200/my%20index%2Fx%25/_search");
  // The ".." segment is dropped, not resolved. Resolving it would remove "roles" and address a
  // different endpoint.
  EXPECT_EQ(opensearch_url(*client, {"_plugins", "api", "roles", ".."}, {}),
            "http://h:9200/_plugins/api/roles");
  EXPECT_EQ(opensearch_url(*client, {"a", ".", "b"}, {{"h", "index,health"}, {"q", "a b&c"}}),
            "http://h:9200/a/b?h=index%2Chealth&q=a+b%26c");
}

class ServerTest : public ::testing::Test {
 protected:
  // Every client made here carries the credentials reader and pw, which the header test relies on.
  // Limits are passed through so a test can shorten them.
  OpenSearchClient client(ClientLimits limits = {}) {
    ConnectionConfig config = config_for(server_.port());
    config.username = "reader";
    auto built = opensearch_client_config(config, std::string("pw"), std::nullopt, limits);
    EXPECT_TRUE(built);
    return std::move(built).value();
  }
  // The path is a single segment without its leading slash: get("x") asks for the route "/x". The
  // null body makes the request a GET, and a new client is built on each call.
  std::string get(const std::string& path, ClientLimits limits = {}) {
    auto answer = opensearch_request(client(limits), {path}, {}, nullptr);
    return answer ? "ok " + json::write(*answer) : answer.error().text();
  }

  FakeHttpServer server_;
};

// The trap comes first because its address feeds the proxy variables, and get builds its client
// after they are set. A client that honoured them would show up as a connection at the trap, so
// zero there and one request at the server prove a direct connection.
TEST_F(ServerTest, ProxyVariablesAreIgnored) {
  testing::ProxyTrap trap;
  testing::ProxyEnvironment environment(trap.address());
  server_.route("GET", "/x", FakeAnswer{.body = "{}"});
  EXPECT_EQ(get("x"), "ok {}");
  EXPECT_EQ(trap.connections(), 0u);
  EXPECT_EQ(server_.request_count(), 1u);
}

// The rows pin an order of checks. A redirect and a 401 or 403 are decided by status before the
// body is parsed, so an HTML page with 401 reads as access denied and not as invalid JSON. Next
// the body must parse, and then an "error" member fails the request even with status 200. A
// failing status without a usable error type falls back to request_failed.
TEST_F(ServerTest, StatusAndBodyRules) {
  constexpr std::string_view kCheck = ". Check the index, query and permissions.";
  // One letter over the accepted length of an error type: all 101 give request_failed, while
  // substr(1) leaves 100, which are shown.
  std::string long_type(101, 'a');
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // Blanks after the JSON value are accepted, other text is not. In the 404 row the server's
  // reason, "secret", must not reach the message; the type alone does. A type with a hyphen or one
  // that is not a string is replaced, but an empty string passes through as it is.
  const Case cases[] = {
      {200, R"({"a":1} )", R"(ok {"a":1})"},
      {200, "[1]", "ok [1]"},
      {302, R"({"a":1})", "OpenSearch redirects are refused; use the final server hostname."},
      {401, "<html>no</html>",
       "OpenSearch access denied. Check the credentials and permissions for this index or "
       "diagnostic API."},
      {403, "{}",
       "OpenSearch access denied. Check the credentials and permissions for this index or "
       "diagnostic API."},
      {500, "internal error", "OpenSearch returned invalid JSON (HTTP 500)"},
      {200, R"({"a":1} x)", "OpenSearch returned invalid JSON (HTTP 200)"},
      {200, R"({"error":{"type":"x"}})", "OpenSearch HTTP 200: x" + std::string(kCheck)},
      {404, R"({"error":{"type":"index_not_found_exception","reason":"secret"}})",
       "OpenSearch HTTP 404: index_not_found_exception" + std::string(kCheck)},
      {400, R"({"error":{"type":"bad-type"}})",
       "OpenSearch HTTP 400: request_failed" + std::string(kCheck)},
      {400, R"({"error":{"type":5}})", "OpenSearch HTTP 400: request_failed" + std::string(kCheck)},
      {400, R"({"error":{"type":")" + long_type + R"("}})",
       "OpenSearch HTTP 400: request_failed" + std::string(kCheck)},
      {400, R"({"error":{"type":")" + long_type.substr(1) + R"("}})",
       "OpenSearch HTTP 400: " + long_type.substr(1) + std::string(kCheck)},
      {400, R"({"error":{"type":""}})", "OpenSearch HTTP 400: " + std::string(kCheck)},
      {400, R"({"error":"text"})", "OpenSearch HTTP 400: request_failed" + std::string(kCheck)},
      {502, "[]", "OpenSearch HTTP 502: request_failed" + std::string(kCheck)},
  };
  for (const Case& c : cases) {
    server_.route("GET", "/x", FakeAnswer{.status = c.status, .body = c.body});
    EXPECT_EQ(get("x"), c.expected) << c.status << " " << c.body;
  }
}

// The target /y would answer normally, so a client that followed the redirect would return "ok {}"
// and raise the count to 2.
TEST_F(ServerTest, RedirectIsNotFollowed) {
  server_.route(
      "GET", "/x",
      FakeAnswer{.status = 302, .headers = {{"Location", server_.url("/y")}}, .body = "{}"});
  server_.route("GET", "/y", FakeAnswer{.body = "{}"});
  EXPECT_EQ(get("x"), "OpenSearch redirects are refused; use the final server hostname.");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ServerTest, EightMebibytesPassAndOneByteMoreFails) {
  constexpr std::size_t kCap = 8u << 20;
  // Two bytes go to the quotes, so the JSON string is exactly 8,388,608 bytes long. The blank
  // added for the larger body keeps it valid JSON, which leaves the size as the one reason to
  // refuse it.
  std::string exact = "\"" + std::string(kCap - 2, 'a') + "\"";
  std::string over = exact + " ";
  const std::string too_large(kTooLargeText);
  // A chunked answer does not announce its length, so the cap has to hold while the body is being
  // read and not just against a Content-Length header.
  for (bool chunked : {false, true}) {
    server_.route("GET", "/exact", FakeAnswer{.body = exact, .chunked = chunked});
    server_.route("GET", "/over", FakeAnswer{.body = over, .chunked = chunked});
    server_.route("GET", "/denied", FakeAnswer{.status = 401, .body = over, .chunked = chunked});
    EXPECT_TRUE(get("exact").starts_with("ok \"aaa")) << chunked;
    EXPECT_EQ(get("over"), too_large) << chunked;
    // The body is read, under the cap, before the status counts.
    EXPECT_EQ(get("denied"), too_large) << chunked;
  }
}

// The 400,000 distinct keys take about 4.7 MB, below the 8 MiB cap, so the answer must be parsed
// and not refused. Comparing each new key with all earlier ones would need about 80 billion
// comparisons, and the request would stall here.
TEST_F(ServerTest, HostileWideObjectParses) {
  std::string body = "{";
  for (int i = 0; i < 400'000; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  body += "}";
  server_.route("GET", "/wide", FakeAnswer{.body = body});
  EXPECT_TRUE(get("wide").starts_with("ok {\"k0\":1"));
}

TEST_F(ServerTest, SlowAnswerIsTheTimeoutText) {
  // The delay is far beyond the 100 ms limit set below, so the test ends quickly. The expected
  // text still says 10 seconds: it is fixed wording and is not computed from the limit in force.
  server_.route("GET", "/slow", FakeAnswer{.body = "{}", .delay = std::chrono::seconds(20)});
  ClientLimits limits;
  limits.request = std::chrono::milliseconds(100);
  EXPECT_EQ(get("slow", limits), "OpenSearch request exceeded 10 seconds");
}

TEST_F(ServerTest, RefusedConnectionIsReported) {
  const tavolk::testing::RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  auto built = opensearch_client_config(config_for(port), std::nullopt, std::nullopt);
  ASSERT_TRUE(built);
  auto answer = opensearch_request(*built, {}, {}, nullptr);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("OpenSearch request failed: "))
      << answer.error().text();
  // The transport's message may be passed on, but without the address and port that were dialled.
  EXPECT_EQ(answer.error().text().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// Passing a body turns the request into a POST. The keys are set in an order that is not
// alphabetical, so a writer that sorted them would fail the comparison.
TEST_F(ServerTest, CredentialsGoInTheHeaderAndTheBodyKeepsItsOrder) {
  server_.route("POST", "/logs/_search", FakeAnswer{.body = "{}"});
  json::Object body;
  body.set("sort", json::Value(json::Array{json::Value("_doc")}));
  body.set("size", json::Value(50));
  body.set("from", json::Value(0));
  auto answer = opensearch_request(client(), {"logs", "_search"}, {{"a", "1"}}, &body);
  ASSERT_TRUE(answer) << answer.error().text();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query, "a=1");
  EXPECT_EQ(requests[0].body, R"({"sort":["_doc"],"size":50,"from":0})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic cmVhZGVyOnB3");  // reader:pw
}

TEST_F(ServerTest, NoUserNameSendsNoAuthentication) {
  server_.route("GET", "/", FakeAnswer{.body = "{}"});
  ConnectionConfig config = config_for(server_.port());
  config.username = "";
  auto built = opensearch_client_config(config, std::string(""), std::nullopt);
  ASSERT_TRUE(built);
  ASSERT_TRUE(opensearch_request(*built, {}, {}, nullptr));
  // Asks whether the header exists, since an empty Authorization value would also be wrong.
  EXPECT_FALSE(server_.requests().at(0).has_header("Authorization"));
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : certificates_(testing::make_test_certificates(folder_.path())) {}

  // Returns "ok" after a complete request over TLS, or else the configuration's or the request's
  // error text. With a tunnel the configured port is 1, so the server can be reached through the
  // tunnel's port and not by ignoring the tunnel.
  std::string probe(FakeHttpServer& server, const std::string& host,
                    std::optional<std::filesystem::path> ca,
                    std::optional<TunnelAddress> tunnel = std::nullopt) {
    server.route("GET", "/", FakeAnswer{.body = "{}"});
    ConnectionConfig config = config_for(tunnel ? 1 : server.port(), host);
    config.tls = TlsMode::Require;
    if (ca) config.tls_ca_file = ca->string();
    auto built = opensearch_client_config(config, std::nullopt, tunnel);
    if (!built) return built.error().text();
    auto answer = opensearch_request(*built, {}, {}, nullptr);
    return answer ? "ok" : answer.error().text();
  }

  testing::TempFolder folder_;
  testing::TestCertificates certificates_;
};

// Each failure differs from the passing case in one thing: another CA file, no CA file, or a
// certificate issued for another name. The last uses the right CA, so the name check alone can
// refuse it.
TEST_F(TlsTest, TrustsTheBundleOnlyAndChecksTheName) {
  FakeHttpServer right(certificates_, FakeHttpServer::Certificate::RightName);
  FakeHttpServer wrong(certificates_, FakeHttpServer::Certificate::OtherName);
  EXPECT_EQ(probe(right, "localhost", certificates_.ca_file), "ok");
  EXPECT_EQ(probe(right, "127.0.0.1", certificates_.ca_file), "ok");
  EXPECT_TRUE(probe(right, "localhost", certificates_.other_ca_file)
                  .starts_with("OpenSearch request failed: "));
  // No bundle: the system store, which does not know the test CA.
  EXPECT_TRUE(probe(right, "localhost", std::nullopt).starts_with("OpenSearch request failed: "));
  EXPECT_TRUE(
      probe(wrong, "localhost", certificates_.ca_file).starts_with("OpenSearch request failed: "));
}

// The connection goes to the tunnel's address while the certificate is checked against the
// configured host, whose capitals do not matter. The second server shows that tunnelling does not
// switch the name check off.
TEST_F(TlsTest, TunnelKeepsTheConfiguredNameForTheCertificate) {
  FakeHttpServer right(certificates_, FakeHttpServer::Certificate::RightName);
  TunnelAddress tunnel{"127.0.0.1", right.port()};
  EXPECT_EQ(probe(right, "LocalHost", certificates_.ca_file, tunnel), "ok");
  FakeHttpServer wrong(certificates_, FakeHttpServer::Certificate::OtherName);
  TunnelAddress wrong_tunnel{"127.0.0.1", wrong.port()};
  EXPECT_TRUE(probe(wrong, "localhost", certificates_.ca_file, wrong_tunnel)
                  .starts_with("OpenSearch request failed: "));
}

class ConnectTest : public ::testing::Test {
 protected:
  // The root text is what the connect probe receives from GET /, and the optional database becomes
  // the session's index scope. The route is replaced on each call, so a test can connect
  // repeatedly with different answers.
  Result<std::unique_ptr<EngineSession>> connect_to(const std::string& root,
                                                    std::optional<std::string> database = {}) {
    server_.route("GET", "/", FakeAnswer{.body = root});
    ConnectionConfig config = config_for(server_.port());
    config.database = std::move(database);
    return OpenSearchConnector().connect(config, std::nullopt, std::nullopt);
  }
  FakeHttpServer server_;
};

// The part before the first dot must read as an unsigned 32-bit number of at least 3: 4294967295
// passes and 4294967296 does not. It is compared as a number, so 10 counts as newer than 3. Text
// that does not read as a number gets the same message as an old version, whereas a version that
// is not a JSON string is an unexpected response.
TEST_F(ConnectTest, VersionTable) {
  constexpr std::string_view kOld =
      "This adapter requires OpenSearch 3 or newer; the tested version is documented in the "
      "compatibility matrix.";
  constexpr std::string_view kNotOpenSearch =
      "This endpoint is not an OpenSearch server. Elasticsearch compatibility is not assumed.";
  struct Case {
    std::string root;
    std::string expected;
  };
  const Case cases[] = {
      {root_document(R"("3.0.0")"), "ok 3.0.0"},
      {root_document(R"("10.0.0")"), "ok 10.0.0"},
      {root_document(R"("3")"), "ok 3"},
      {root_document(R"("+3.1")"), "ok +3.1"},
      {root_document(R"("2.19.1")"), std::string(kOld)},
      {root_document(R"("1.3.0")"), std::string(kOld)},
      {root_document(R"("v3.0")"), std::string(kOld)},
      {root_document(R"(".3")"), std::string(kOld)},
      {root_document(R"("4294967296.0")"), std::string(kOld)},
      {root_document(R"("4294967295.0")"), "ok 4294967295.0"},
      {root_document(R"(3.0)"), "Unexpected OpenSearch response"},
      {root_document(R"("3.0.0")", R"("OpenSearch")"), std::string(kNotOpenSearch)},
      {R"({"version":{"number":"8.15.0"},"tagline":"You Know, for Search"})",
       std::string(kNotOpenSearch)},
      {"[]", std::string(kNotOpenSearch)},
  };
  for (const Case& c : cases) {
    auto session = connect_to(c.root);
    std::string got = session ? "ok " + (*session)->server().version : session.error().text();
    EXPECT_EQ(got, c.expected) << c.root;
    if (session) {
      // Compares the whole ServerInfo. Its version is taken from the session itself because the
      // line above has already checked it.
      EXPECT_EQ((*session)->server(),
                (ServerInfo{EngineKind::Opensearch, "OpenSearch", (*session)->server().version}));
    }
  }
}

// Callers can tell the two apart: a server that is too old is a connection error, a malformed
// answer is a query error.
TEST_F(ConnectTest, ErrorKinds) {
  auto old = connect_to(root_document(R"("2.19.1")"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), CoreError::Kind::Connection);
  auto number = connect_to(root_document("3"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind(), CoreError::Kind::Query);
}

TEST_F(ConnectTest, BadScopeFailsBeforeAnyRequest) {
  for (const char* scope : {"logs-*", ".kibana", "Logs"}) {
    auto session = connect_to(root_document(R"("3.1.0")"), scope);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(session.error().text(), kIndexRuleText);
  }
  // Read before the last connect, which does send its probe. An empty scope is accepted and is not
  // held to the index name rule.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(connect_to(root_document(R"("3.1.0")"), ""));
}

// A name made of blanks counts as missing, and the check runs before the probe, so the server sees
// no request.
TEST_F(ConnectTest, ValidationComesFirst) {
  ConnectionConfig config = config_for(server_.port());
  config.name = " ";
  auto session = OpenSearchConnector().connect(config, std::nullopt, std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "name is required");
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace tavolk::opensearch
