// QdrantClient: the one way a Qdrant session talks to its server. Built once at connect from
// the connection's host, port, TLS switch and CA file, the API key and the tunnel address;
// every request of the session goes through `qdrant_request`, which sends it on core's HTTP
// client, caps the body while reading, judges the status, unpacks Qdrant's envelope and words
// every failure for the user with the API key taken out of anything the server wrote.
//
// Thread safety: a QdrantClient is immutable once built; any number of requests may run on
// it at the same time from different threads. A RequestControl belongs to one caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/http_client.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/qdrant/qdrant.hpp"

namespace tavolk::qdrant {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kUnexpectedStructure =
    "Qdrant returned an unexpected response structure";
// Qdrant's own server-side limit on requests with a body, below the client's total limit so
// that the server gives up first and says so.
inline constexpr std::string_view kServerTimeoutSeconds = "8";
// Server error texts can be long (a whole payload echoed back); the user reads the start.
inline constexpr std::size_t kServerTextCharacters = 500;
inline constexpr std::uint64_t kCaFileBytes = 1u << 20;

struct QdrantClient {
  std::string scheme;  // "http" or "https"
  std::string host;    // as the URL writes it: ASCII, IPv6 in brackets
  std::uint16_t port = 0;
  std::optional<std::string> api_key;  // kept to redact it from server texts
  std::shared_ptr<const http::HttpClient> http;
  QdrantLimits limits;

  // "scheme://host[:port]/", the port left out when it is the scheme's default.
  std::string base_url() const;
};

// How a caller bounds one request beyond the client's own limits: an overall deadline (the
// connect's or a view's) and a cancel signal (the console's). The request reports which of
// them ended it.
struct RequestControl {
  // Why an answer was refused for its size: its body passed the response cap, or it did not
  // fit in what the request's budget had left (its body, or the tree read from it).
  enum class Oversize : std::uint8_t { None, OverCap, OverBudget };

  std::optional<Clock::time_point> deadline;
  const http::Cancellation* cancellation = nullptr;
  bool deadline_passed = false;  // set when the deadline, not the request's own limit, ran out
  bool cancelled = false;        // set when the cancel signal ended the request
  Oversize oversize = Oversize::None;  // set when the answer was refused for its size
};

// The URL host of a configured host text, as the URL standard's host setter makes it: cut at
// the first colon unless bracketed, IDNA-processed and lower-cased domain names, IPv4 in its
// canonical dotted form, IPv6 compressed inside brackets. Nothing for a refused host.
std::optional<std::string> qdrant_url_host(std::string_view text);

// One path segment percent-encoded as a special URL's path segment encodes it.
std::string qdrant_encode_segment(std::string_view segment);

// Builds the client (see the header comment). Failures are InvalidInput with the client's
// texts ("Enter a Qdrant hostname without a URL or path", "Invalid API key header", the CA
// file's texts, ...).
Result<QdrantClient> qdrant_client_config(const ConnectionConfig& config,
                                          const std::optional<std::string>& api_key,
                                          const std::optional<TunnelAddress>& tunnel,
                                          const QdrantLimits& limits);

// One request: GET without `body`, else POST of its compact JSON with "?timeout=8". With
// `result_only` the envelope's "result" is answered, else the whole document. Every failure
// is Query; `control` (optional) bounds it further and says what ended it.
Result<json::Value> qdrant_request(const QdrantClient& client,
                                   const std::vector<std::string>& segments,
                                   const json::Value* body, bool result_only,
                                   RequestControl* control = nullptr);

// The console's and the points view's request: POST collections/<collection>/points[/op]
// with `body`, its result checked for the operation's shape.
Result<json::Value> qdrant_points_request(const QdrantClient& client, const std::string& collection,
                                          std::string_view operation, const json::Value& body,
                                          RequestControl* control = nullptr);

// "Qdrant HTTP <status>: <text>": the server's error text with the API key redacted, then cut
// to 500 characters.
std::string qdrant_server_error(const QdrantClient& client, long status,
                                const json::Value& document);

// True for a JSON number written without sign, fraction or exponent that fits in 64 bits.
bool is_unsigned_integer(const json::Value& value);

}  // namespace tavolk::qdrant
