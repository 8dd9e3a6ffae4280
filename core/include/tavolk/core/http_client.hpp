// The one HTTP client of the back end (telemetry, updater and the HTTP engines), on
// libcurl's multi interface. Every request, whatever the environment or the caller says:
// - no proxy (the proxy variables and .netrc are ignored), no redirect followed (a 3xx is
//   an answer like any other), http and https only, no compression asked for, verbose off;
// - TLS 1.2 or newer with verification always on, trusting the client's CA bundle only or
//   the system trust store (tls.hpp's trust roots), the certificate checked against the
//   URL's host also when `Resolve` sends the connection elsewhere (an SSH tunnel's end), and
//   that host sent as SNI;
// - credentials only through headers or `BasicAuth`, never in the URL (a URL with a user
//   part is refused, so nothing secret reaches a logged address);
// - a connect limit and a total limit per request, and a size cap enforced while reading:
//   a declared length over the cap fails before the body is read, and reading stops at the
//   byte that would pass it;
// - a `Cancellation` ends the transfer at once from any thread.
// Failures come back as `HttpError` values that each caller words in its own texts.
//
// Thread safety: a `HttpClient` holds only settings; `send` may run on any number of threads
// at once, each call blocking its own thread. `Cancellation` may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavolk/core/request_budget.hpp"
#include "tavolk/core/result.hpp"
#include "tavolk/core/tls.hpp"

namespace tavolk::http {

struct HttpError {
  enum class Kind : std::uint8_t {
    InvalidRequest,  // the request itself is not acceptable (scheme, user part, header)
    Connect,         // the server could not be reached (name, refused, unreachable)
    Tls,             // the TLS handshake failed or the certificate was not accepted
    Timeout,         // the connect or the total limit ran out
    TooLarge,        // the body passed the request's cap (declared or while reading)
    Cancelled,       // the request's Cancellation fired
    Transfer,        // any other failure while sending or receiving
  };
  Kind kind = Kind::Transfer;
  // libcurl's description of the failure (never containing the request URL), or ours.
  std::string text;
  // TooLarge: the answer's head passed its limit (256 KiB in all, or libcurl's 100 KiB for
  // one header line), not the body its cap.
  bool head = false;
  // TooLarge: the body would have passed the budget of the calling thread's request, not the
  // request's own cap.
  bool over_budget = false;
};

// libcurl may end a transfer a few milliseconds before the total limit it was given. A caller
// that cut that limit to a deadline of its own counts a Timeout this close to the deadline as
// the deadline's.
inline constexpr std::chrono::milliseconds kTimeoutSlack{20};

// Ends a request from another thread. One Cancellation may serve several requests in turn;
// once cancelled it stays cancelled. Copies share the same state.
class Cancellation {
 public:
  Cancellation();
  // Ends the request now running with it (and every later one) with Kind::Cancelled. Never
  // blocks on the transfer.
  void cancel() const;
  bool cancelled() const;

 private:
  friend class HttpClient;
  struct State;
  std::shared_ptr<State> state_;
};

// Where a host name connects instead of its own address: libcurl's CURLOPT_RESOLVE. The URL
// keeps the name, so TLS sends it as SNI and checks the certificate against it.
struct Resolve {
  std::string host;     // as in the URL (ASCII case does not matter)
  std::uint16_t port;   // the URL's port
  std::string address;  // an IPv4 or IPv6 address text, without brackets
};

struct ClientOptions {
  tls::TrustRoots roots;           // no bundle: the system trust store
  std::optional<Resolve> resolve;  // the tunnel's end for the server's name
  bool https_only = false;         // refuse http:// addresses
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  enum class Method : std::uint8_t { Get, Post };
  Method method = Method::Get;
  std::string url;  // http:// or https://, no user part
  // Extra request headers (name, value). A POST carries no Content-Type unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<BasicAuth> basic_auth;
  std::string body;  // POST only
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{15'000};  // connect, send and the whole body
  std::uint64_t max_body_bytes = 8u << 20;          // exactly this many pass
  // True: an answer whose status is outside 200-299 ends once its head is in, with no body.
  // False (the default): the whole body is read, under the cap, before anyone judges the
  // status.
  bool skip_error_bodies = false;
  bool keep_body = true;  // false: body bytes are counted and passed to on_chunk, not kept
  // Called once the answer's head is in, with the declared length when there is one.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  // Called for each piece of the body as it arrives.
  std::function<void(std::string_view)> on_chunk;
  const Cancellation* cancellation = nullptr;
};

struct Response {
  long status = 0;
  // The final answer's header fields, in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when keep_body was false or the body was skipped
  std::optional<std::uint64_t> declared_length;
  // The address libcurl reports for the request, for diagnostics (never holds credentials).
  std::string effective_url;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // One request. Any HTTP status is an answer; only a failure to get a complete answer is
  // an HttpError. Never retried.
  Expected<Response, HttpError> send(const Request& request) const;

 private:
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace tavolk::http
