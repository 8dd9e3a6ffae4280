// The engine's side of the conversation with one cluster: the client built once at connect
// (base URL, basic-authentication credentials, core's HTTP client with OpenSearch's limits
// and trust roots), and the one request routine every probe, view and search goes through.
//
// Thread safety: an OpenSearchClient holds settings only; requests may run on any number
// of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/http_client.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::opensearch {

// The time and size limits of every request. Fields so that tests can shrink them.
struct ClientLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds request{10'000};  // sending to the body's last byte
  std::uint64_t max_body_bytes = 8u << 20;    // exactly this many pass
};

// CA bundles beyond this are not certificate lists anyone maintains by hand.
inline constexpr std::uint64_t kMaxCaFileBytes = 1u << 20;
// Longest server error type quoted back to the user.
inline constexpr std::size_t kMaxErrorTypeBytes = 100;

inline constexpr std::string_view kTooLargeText =
    "OpenSearch response exceeds 8 MiB; use a specific index, fewer results or fewer source "
    "fields";

struct OpenSearchClient {
  std::string base_url;  // "http(s)://host:port", no path
  std::optional<std::string> username;
  std::optional<std::string> password;  // sent only with a user name
  http::HttpClient http;
  ClientLimits limits;
};

using PathSegments = std::vector<std::string>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Builds the client: host, user name, password, CA bundle and tunnel routing checked in
// that order. Fails with InvalidInput and the engine's texts; reads the CA file when one is
// named.
Result<OpenSearchClient> opensearch_client_config(const ConnectionConfig& config,
                                                  const std::optional<std::string>& password,
                                                  const std::optional<TunnelAddress>& tunnel,
                                                  ClientLimits limits = {});

// The URL of one request: each segment percent-encoded as one path segment ("." and ".."
// left out), the pairs form-encoded in order.
std::string opensearch_url(const OpenSearchClient& client, const PathSegments& path,
                           const QueryPairs& query);

// How one request may end early besides its own limits.
struct RequestControl {
  const http::Cancellation* cancellation = nullptr;
  // The end of the enclosing view's time; the request gets no more than what is left.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Why a request failed: the user's error, or that it was stopped from outside.
struct RequestFailure {
  enum class Stop : std::uint8_t { None, Cancelled, Deadline };
  CoreError error;
  Stop stop = Stop::None;
};

// One request through the client: GET, or POST with `body` as compact JSON. Yields the
// parsed JSON of a 2xx answer without a top-level "error" member; every other outcome is a
// Query error with the engine's texts.
Expected<json::Value, RequestFailure> opensearch_send(const OpenSearchClient& client,
                                                      const PathSegments& path,
                                                      const QueryPairs& query,
                                                      const json::Object* body,
                                                      const RequestControl& control);
// The same without outside stops.
Result<json::Value> opensearch_request(const OpenSearchClient& client, const PathSegments& path,
                                       const QueryPairs& query, const json::Object* body);

// The user's text for a failed connection, send or body read.
CoreError opensearch_client_error(const http::HttpError& error);

}  // namespace tavolk::opensearch
