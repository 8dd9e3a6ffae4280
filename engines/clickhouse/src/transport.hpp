// The one way the engine talks to its server: an HTTP POST of the statement to "/", with
// the database, JSONCompact and the server-side limits in the URL, basic authentication,
// and the answer checked to be a JSONCompact document. Built on core's HTTP client (no
// proxy, no redirects, time and size limits while reading, tunnel resolution for TLS).
//
// Thread safety: an `Endpoint` is immutable after `build_endpoint`; `run_query` may run on
// any number of threads at once over one endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavolk/clickhouse/clickhouse.hpp"
#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/http_client.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::clickhouse {

// The largest answer body held in memory. One byte more ends the read.
inline constexpr std::uint64_t kMaxResponseBytes = 8u << 20;
// The most characters of a server's error answer shown to the user.
inline constexpr std::size_t kMaxErrorCharacters = 2000;
// CA bundles larger than this are refused before they are parsed.
inline constexpr std::uint64_t kMaxCaFileBytes = 1u << 20;

inline constexpr const char* kResponseTooLarge =
    "ClickHouse response exceeds 8 MiB; select fewer columns or rows.";
inline constexpr const char* kResponseHeadTooLarge =
    "ClickHouse response headers exceed 256 KiB, or one header line exceeds 100 KiB.";
// An answer within the cap that the request's budget (request_budget.hpp) has no room for.
CoreError answer_does_not_fit();
inline constexpr const char* kIncompleteJson = "ClickHouse did not return a complete JSON result";
// A result that is JSON as far as it was read, and there nests past kJsonDepth.
inline constexpr const char* kNestedTooDeep =
    "ClickHouse returned a result nested more than 128 levels deep; at most 128 levels can be "
    "read";
inline constexpr const char* kUnexpectedShape =
    "ClickHouse returned an unexpected result; expected JSONCompact metadata and rows";

// Where and how a session sends its statements; fixed at connect.
struct Endpoint {
  std::shared_ptr<const http::HttpClient> client;
  std::string base_url;  // scheme, host and port, path "/", no query
  std::string user;
  std::optional<std::string> password;
  std::string database;
  ClickHouseLimits limits;
};

// The HTTP client and base URL for a configuration that passed connection_validate, in
// the order of the checks: TLS through a tunnel to an IP address, the host, the port,
// then the CA bundle. No network. The caller fills user, password and database.
Result<Endpoint> build_endpoint(const ConnectionConfig& config,
                                const std::optional<TunnelAddress>& tunnel,
                                const ClickHouseLimits& limits);

using Params = std::vector<std::pair<std::string, std::string>>;

// What a caller may add to one request: a point after which it gives up (the request's
// own limits shrink to reach it), and a cancellation that drops the transfer at once.
struct QueryControl {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const http::Cancellation* cancellation = nullptr;
  // Set to true when the request ended because the deadline's time ran out (the client's
  // clock may call it a few microseconds before ours does).
  bool* ran_out = nullptr;
};

// The URL query of a request: the fixed settings, the caller's `param_*` pairs, then the
// query id when there is one, form-urlencoded.
std::string query_string(std::string_view database, const Params& params,
                         const std::optional<std::string>& query_id);

// Sends `sql` and yields the body of its 2xx answer, read under the 8 MiB cap. Connection
// for transport failures (the client's text, never the URL), Query for the server's
// answers and for a body that is too large; a cancelled request fails with Connection.
Result<std::string> query_body(const Endpoint& endpoint, std::string_view sql, const Params& params,
                               const std::optional<std::string>& query_id,
                               const QueryControl& control = {});

// The same, the body read into `body` (emptied first, its capacity kept), so that a caller
// that sends one request after another reads each body into memory already touched.
// `arrived`, when given, is called with the body so far each time a piece has come.
Result<void> query_body_into(const Endpoint& endpoint, std::string_view sql, const Params& params,
                             const std::optional<std::string>& query_id,
                             const QueryControl& control, std::string& body,
                             const std::function<void(std::string_view)>& arrived = {});

// Sends `sql` and yields the checked JSONCompact document. Connection for transport
// failures (the client's text, never the URL), Query for the server's answers and for a
// body that is too large or not JSONCompact. A cancelled request fails with Connection
// too; the caller, who cancelled, words its own message.
Result<json::Value> run_query(const Endpoint& endpoint, std::string_view sql, const Params& params,
                              const std::optional<std::string>& query_id,
                              const QueryControl& control = {});

// Sends a statement whose answer carries nothing the caller reads (a server of 18.16's age
// answers KILL QUERY with an empty body, newer ones with a document): success is any 2xx
// answer, failures are run_query's.
Result<void> run_command(const Endpoint& endpoint, std::string_view sql);

// An error answer's body as the user reads it: UTF-8 with invalid sequences replaced,
// cut to its first 2000 characters.
std::string error_answer_text(std::string_view body);

// Parses and checks a 2xx answer's body (step 10 and 11 of a request).
Result<json::Value> read_document(std::string_view body);

}  // namespace tavolk::clickhouse
