// A local HTTP or HTTPS server for the tests of HTTP clients (the core client, telemetry,
// the updater, the HTTP engines): canned answers per method and path, with sized or chunked
// bodies, a delay before the head, a close in the middle of the body or a stall until the
// server stops; every request captured (method, path, query, headers, body). HTTPS uses the
// in-process test CA (test_ca.hpp), with the certificate for the right name or the one for
// otherhost.invalid.
//
// `ProxyTrap` is a listener that tests name in every proxy variable: it counts connection
// attempts and answers none, so a client that honoured a proxy is seen.
//
// Thread safety: all methods may be called from any thread while requests are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavolk/testing/test_ca.hpp"

namespace tavolk::testing {

struct CapturedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;
  bool chunked = false;                    // no Content-Length; the body goes in chunks
  std::chrono::milliseconds delay{0};      // wait before the head (ends early when stopping)
  std::optional<std::size_t> close_after;  // close the connection after this many body bytes
  bool stall = false;  // after the head (and close_after bytes), hold until the server stops
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const CapturedRequest&)>;
  enum class Certificate { RightName, OtherName };

  // Plain HTTP on `address` (an IPv4 or IPv6 loopback address), a free port.
  explicit FakeHttpServer(const std::string& address = "127.0.0.1");
  // HTTPS with the test CA's certificate for localhost/127.0.0.1/::1, or for
  // otherhost.invalid only.
  FakeHttpServer(const TestCertificates& certificates, Certificate certificate,
                 const std::string& address = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Serves `answer` (or the handler's) for `method` and `path`, replacing an earlier route;
  // a request without a route gets 404 with an empty body.
  void route(const std::string& method, const std::string& path, FakeAnswer answer);
  void route(const std::string& method, const std::string& path, Handler handler);

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "http(s)://HOST:PORT" + path; HOST defaults to the address listened on (IPv6 bracketed).
  std::string url(const std::string& path, const std::string& host = {}) const;
  std::vector<CapturedRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct State;
  void start(const std::string& address);

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string address_;
};

class ProxyTrap {
 public:
  ProxyTrap();
  ~ProxyTrap();
  ProxyTrap(const ProxyTrap&) = delete;
  ProxyTrap& operator=(const ProxyTrap&) = delete;

  // "http://127.0.0.1:PORT", for the proxy variables.
  std::string address() const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sets every proxy variable a client could honour (both cases, ALL_PROXY, NO_PROXY emptied)
// to `proxy` while it lives, and restores them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavolk::testing
