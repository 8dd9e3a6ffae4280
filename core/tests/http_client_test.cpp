#include "tavolk/core/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tavolk/testing/fake_http_server.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/loopback_listener.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::http {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;

tls::CaFileRules rules() {
  return {1 << 20, false, "unreadable: {}", "not a file", "too large", "bad: {}", "none"};
}

// Sets or clears one environment variable while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest()
      : certificates_(testing::make_test_certificates(folder_.path())),
        https_(certificates_, FakeHttpServer::Certificate::RightName) {}

  tls::CaBundle bundle(const std::filesystem::path& file) {
    auto loaded = tls::load_ca_file(file, rules());
    EXPECT_TRUE(loaded) << loaded.error().text();
    return std::move(loaded).value();
  }
  HttpClient trusting_test_ca(std::optional<Resolve> resolve = std::nullopt) {
    return HttpClient(ClientOptions{bundle(certificates_.ca_file), std::move(resolve), false});
  }
  static Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
  }

  testing::TempFolder folder_;
  testing::TestCertificates certificates_;
  FakeHttpServer plain_;
  FakeHttpServer https_;
};

TEST_F(HttpClientTest, RedirectsAreAnswersNotFollowed) {
  for (FakeHttpServer* server : {&plain_, &https_}) {
    server->route("GET", "/moved",
                  FakeAnswer{302, {{"Location", "/target"}}, "text/plain", "gone"});
    server->route("GET", "/target", FakeAnswer{200, {}, "text/plain", "here"});
    auto answer = trusting_test_ca().send(get(server->url("/moved")));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->body, "gone");
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(server->requests()[0].path, "/moved");
  }
}

TEST_F(HttpClientTest, NoProxyWhateverTheEnvironmentSays) {
  testing::ProxyTrap trap;
  testing::ProxyEnvironment environment(trap.address());
  plain_.route("GET", "/", FakeAnswer{200, {}, "text/plain", "direct"});
  https_.route("GET", "/", FakeAnswer{200, {}, "text/plain", "direct"});
  for (const std::string& url : {plain_.url("/"), https_.url("/"), https_.url("/", "localhost")}) {
    auto answer = trusting_test_ca().send(get(url));
    ASSERT_TRUE(answer) << url << ": " << answer.error().text;
    EXPECT_EQ(answer->body, "direct");
  }
  EXPECT_EQ(trap.connections(), 0u);
}

TEST_F(HttpClientTest, SizeCapPassesExactlyItsBytesWithOrWithoutDeclaredLength) {
  constexpr std::size_t kCap = 1000;
  struct Case {
    bool chunked;
    std::size_t size;
    int status;
    bool accepted;
  };
  const Case cases[] = {
      {false, kCap, 200, true},     {false, kCap + 1, 200, false}, {true, kCap, 200, true},
      {true, kCap + 1, 200, false}, {false, kCap + 1, 401, false}, {true, kCap + 1, 302, false},
      {false, 0, 200, true},        {true, 0, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " sized") + " status " +
                 std::to_string(c.status));
    FakeAnswer answer{c.status, {}, "text/plain", std::string(c.size, 'x')};
    answer.chunked = c.chunked;
    https_.route("GET", "/body", answer);
    Request request = get(https_.url("/body"));
    request.max_body_bytes = kCap;
    auto got = trusting_test_ca().send(request);
    ASSERT_EQ(static_cast<bool>(got), c.accepted);
    if (got) {
      EXPECT_EQ(got->body.size(), c.size);
      EXPECT_EQ(got->declared_length,
                c.chunked ? std::nullopt : std::optional<std::uint64_t>(c.size));
    } else {
      // Also an error answer: its body is read, under the cap, before the status counts.
      EXPECT_EQ(got.error().kind, HttpError::Kind::TooLarge);
    }
  }
}

TEST_F(HttpClientTest, DeclaredLengthOverTheCapFailsBeforeTheBody) {
  // The server sends the head and then nothing: only a refusal at the head can end this
  // before the (long) total limit.
  FakeAnswer answer{200, {}, "text/plain", std::string(1001, 'x')};
  answer.close_after = 0;
  answer.stall = true;
  https_.route("GET", "/big", answer);
  Request request = get(https_.url("/big"));
  request.max_body_bytes = 1000;
  request.total_timeout = std::chrono::minutes(10);
  auto got = trusting_test_ca().send(request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpError::Kind::TooLarge);
}

TEST_F(HttpClientTest, AKeptBodyIsChargedToTheRequestsBudgetUntilItIsFreed) {
  // 512 KiB already held by the request of 1 MiB: a body of 64 KiB fits, one of 600 KiB does
  // not, whether its length is declared or it comes in chunks.
  constexpr std::size_t kKiB = 1024;
  for (bool chunked : {false, true}) {
    for (std::size_t size : {64 * kKiB, 600 * kKiB}) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " sized"));
      RequestBudget budget(1024 * kKiB);
      BudgetHold elsewhere(budget);
      ASSERT_TRUE(elsewhere.add(512 * kKiB));
      FakeAnswer answer{200, {}, "text/plain", std::string(size, 'x')};
      answer.chunked = chunked;
      https_.route("GET", "/body", answer);
      {
        RequestBudget::Scope scope(budget);
        auto got = trusting_test_ca().send(get(https_.url("/body")));
        if (size == 64 * kKiB) {
          ASSERT_TRUE(got) << got.error().text;
          EXPECT_EQ(got->body.size(), size);
          EXPECT_GE(budget.held(), 576 * kKiB);
        } else {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().kind, HttpError::Kind::TooLarge);
          EXPECT_EQ(got.error().text,
                    "the answer does not fit: the request would hold more than 1 MiB at once");
        }
      }
      EXPECT_EQ(budget.held(), 512 * kKiB);
    }
  }
}

TEST_F(HttpClientTest, ErrorBodiesAreSkippedOnlyWhenAsked) {
  FakeAnswer answer{503, {}, "text/plain", std::string(5000, 'x')};
  answer.close_after = 10;
  answer.stall = true;  // a body that never ends: reading it would wait for the limit
  https_.route("GET", "/down", answer);
  Request request = get(https_.url("/down"));
  request.skip_error_bodies = true;
  request.total_timeout = std::chrono::minutes(10);
  auto got = trusting_test_ca().send(request);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, "");
}

TEST_F(HttpClientTest, OnlyTheCaFileRootsAreTrusted) {
  https_.route("GET", "/", FakeAnswer{200, {}, "text/plain", "ok"});
  // Even when OpenSSL's default store is the test CA, a client given another CA trusts only
  // that one.
  ScopedVariable system_store("SSL_CERT_FILE", certificates_.ca_file.string());
  HttpClient other(ClientOptions{bundle(certificates_.other_ca_file), std::nullopt, false});
  auto refused = other.send(get(https_.url("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Tls);
  EXPECT_EQ(https_.request_count(), 0u);

  // Without a bundle the client trusts the system store, here pointed at the test CA.
  auto system = HttpClient().send(get(https_.url("/")));
  ASSERT_TRUE(system) << system.error().text;
  EXPECT_EQ(system->body, "ok");
}

TEST_F(HttpClientTest, TheCertificateMustNameTheUrlHostAlsoThroughResolve) {
  FakeHttpServer other_name(certificates_, FakeHttpServer::Certificate::OtherName);
  https_.route("GET", "/", FakeAnswer{200, {}, "text/plain", "ok"});
  other_name.route("GET", "/", FakeAnswer{200, {}, "text/plain", "ok"});
  struct Case {
    FakeHttpServer* server;
    const char* host;  // in the URL
    bool resolve;      // the host is sent to 127.0.0.1 by CURLOPT_RESOLVE
    bool accepted;
  };
  const Case cases[] = {
      {&https_, "127.0.0.1", false, true},
      {&https_, "localhost", true, true},
      {&https_, "otherhost.invalid", true, false},
      {&other_name, "otherhost.invalid", true, true},
      {&other_name, "OtherHost.Invalid", true, true},
      {&other_name, "localhost", true, false},
      {&other_name, "127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.server == &https_ ? " at localhost" : " at otherhost"));
    std::optional<Resolve> resolve;
    // The engines give the name in lower case; the URL may spell it otherwise.
    if (c.resolve) resolve = Resolve{tls::peer_name(c.host).text, c.server->port(), "127.0.0.1"};
    auto got = trusting_test_ca(resolve).send(get(c.server->url("/", c.host)));
    ASSERT_EQ(static_cast<bool>(got), c.accepted) << (got ? "" : got.error().text);
    if (!got) {
      EXPECT_EQ(got.error().kind, HttpError::Kind::Tls);
    }
  }
  // The name reached the server as the Host field, with the port of the URL.
  auto last = other_name.requests();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().header("Host"), "OtherHost.Invalid:" + std::to_string(other_name.port()));
}

TEST_F(HttpClientTest, ResolveReachesAnIpv6Address) {
  FakeHttpServer server(certificates_, FakeHttpServer::Certificate::RightName, "::1");
  server.route("GET", "/", FakeAnswer{200, {}, "text/plain", "over ::1"});
  auto got = trusting_test_ca(Resolve{"localhost", server.port(), "::1"})
                 .send(get(server.url("/", "localhost")));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, "over ::1");
  // The address itself as the host: the certificate's IP entry counts, no name is needed.
  auto direct = trusting_test_ca().send(get(server.url("/")));
  ASSERT_TRUE(direct) << direct.error().text;
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsAStalledTransfer) {
  FakeAnswer answer{200, {}, "text/plain", std::string(100, 'x')};
  answer.close_after = 10;
  answer.stall = true;
  https_.route("GET", "/stalled", answer);
  Cancellation cancellation;
  Request request = get(https_.url("/stalled"));
  request.total_timeout = std::chrono::minutes(10);
  request.cancellation = &cancellation;
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return https_.request_count() == 1; }));
    cancellation.cancel();
  });
  auto got = trusting_test_ca().send(request);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpError::Kind::Cancelled);

  // Once cancelled, a request does not start.
  auto again = trusting_test_ca().send(request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpError::Kind::Cancelled);
  EXPECT_EQ(https_.request_count(), 1u);
}

TEST_F(HttpClientTest, CredentialsTravelInHeadersNeverInTheUrl) {
  https_.route("GET", "/secret", FakeAnswer{200, {}, "text/plain", "ok"});
  Request request = get(https_.url("/secret?x=1"));
  request.basic_auth = BasicAuth{"sentinel-user", "sentinel-password"};
  request.headers = {{"api-key", "sentinel-key"}};
  auto got = trusting_test_ca().send(request);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->effective_url, https_.url("/secret?x=1"));
  for (const char* secret : {"sentinel-user", "sentinel-password", "sentinel-key"})
    EXPECT_EQ(got->effective_url.find(secret), std::string::npos) << secret;
  const auto seen = https_.requests().at(0);
  // base64("sentinel-user:sentinel-password")
  EXPECT_EQ(seen.header("Authorization"), "Basic c2VudGluZWwtdXNlcjpzZW50aW5lbC1wYXNzd29yZA==");
  EXPECT_EQ(seen.header("api-key"), "sentinel-key");

  // An address with a user part is refused before anything is sent.
  for (const std::string& url :
       {"https://user:pw@127.0.0.1:" + std::to_string(https_.port()) + "/secret",
        "https://user@127.0.0.1:" + std::to_string(https_.port()) + "/secret"}) {
    auto refused = trusting_test_ca().send(get(url));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::InvalidRequest);
    EXPECT_EQ(refused.error().text.find("pw"), std::string::npos);
  }
  EXPECT_EQ(https_.request_count(), 1u);
}

TEST_F(HttpClientTest, PostSendsTheBodyWithOnlyTheCallersContentType) {
  plain_.route("POST", "/sql", FakeAnswer{200, {{"X-Answer", "yes"}}, "text/plain", "done"});
  Request request;
  request.method = Request::Method::Post;
  request.url = plain_.url("/sql?database=db&default_format=JSONCompact");
  request.body = std::string(4096, 's');  // large enough for curl to ask "Expect: 100-continue"
  auto got = trusting_test_ca().send(request);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");
  bool found = false;
  for (const auto& [name, value] : got->headers)
    if (name == "X-Answer" && value == "yes") found = true;
  EXPECT_TRUE(found);

  request.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(trusting_test_ca().send(request));
  const auto seen = plain_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/sql");
  EXPECT_EQ(seen[0].query, "database=db&default_format=JSONCompact");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, FailuresComeBackAsData) {
  FakeAnswer cut{200, {}, "text/plain", std::string(100, 'x')};
  cut.close_after = 10;
  plain_.route("GET", "/cut", cut);
  FakeAnswer cut_chunked = cut;
  cut_chunked.chunked = true;
  plain_.route("GET", "/cut-chunked", cut_chunked);
  FakeAnswer slow{200, {}, "text/plain", "late"};
  slow.delay = std::chrono::minutes(10);
  plain_.route("GET", "/slow", slow);

  const tavolk::testing::RefusingPort refusing;
  const std::uint16_t closed_port = refusing.port();
  struct Case {
    std::string url;
    HttpError::Kind kind;
  };
  const Case cases[] = {
      {plain_.url("/cut"), HttpError::Kind::Transfer},
      {plain_.url("/cut-chunked"), HttpError::Kind::Transfer},
      {plain_.url("/slow"), HttpError::Kind::Timeout},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", HttpError::Kind::Connect},
      {"ftp://127.0.0.1/", HttpError::Kind::InvalidRequest},
      {"file:///etc/passwd", HttpError::Kind::InvalidRequest},
      {"not a url", HttpError::Kind::InvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request request = get(c.url);
    request.total_timeout = std::chrono::milliseconds(300);
    auto got = trusting_test_ca().send(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    EXPECT_FALSE(got.error().text.empty());
    EXPECT_EQ(got.error().text.find(c.url), std::string::npos) << got.error().text;
  }
  // An https-only client refuses plain addresses.
  HttpClient https_only(ClientOptions{std::nullopt, std::nullopt, true});
  auto refused = https_only.send(get(plain_.url("/cut")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::InvalidRequest);
}

TEST_F(HttpClientTest, StreamingHooksSeeTheLengthAndEveryByte) {
  FakeAnswer answer{200, {}, "application/octet-stream", std::string(70'000, 'p')};
  https_.route("GET", "/package", answer);
  Request request = get(https_.url("/package"));
  request.keep_body = false;
  std::optional<std::uint64_t> announced;
  std::uint64_t streamed = 0;
  request.on_start = [&](std::optional<std::uint64_t> length) { announced = length; };
  request.on_chunk = [&](std::string_view chunk) { streamed += chunk.size(); };
  auto got = trusting_test_ca().send(request);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(announced, std::optional<std::uint64_t>(70'000));
  EXPECT_EQ(streamed, 70'000u);
  EXPECT_TRUE(got->body.empty());
}

}  // namespace
}  // namespace tavolk::http
