/*
 * Builds a client from the connection settings, sends requests with it and turns each answer into
 * JSON or an error for the user. The client is made once, with host, port, key, TLS roots and
 * tunnel route settled, and every request then derives its URL and time limits from it. A request
 * passes through path encoding, the cut to the caller's deadline, sending, the status checks and
 * parsing, in that order. Failures that a caller may need to tell apart are also recorded in its
 * RequestControl, beside the returned text. Point operations go through the same path and have the
 * shape of their result checked on top.
 */
#include "http.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"
#include "tavolk/core/tls.hpp"
#include "tavolk/core/url_host.hpp"

namespace tavolk::qdrant {

namespace {

constexpr std::string_view kHostWithPath = "Enter a Qdrant hostname without a URL or path";
constexpr std::string_view kTlsTunnelNeedsName =
    "Qdrant TLS through SSH requires the server DNS hostname for certificate verification.";
constexpr std::string_view kInvalidHost = "Invalid Qdrant hostname";
constexpr std::string_view kInvalidApiKey = "Invalid API key header";
constexpr std::string_view kTimedOut = "Qdrant request exceeded its timeout";
constexpr std::string_view kFailedPrefix = "Qdrant request failed: ";
// The size is fixed text that matches the default max_body_bytes of 8 << 20; a different limit
// does not change the message.
constexpr std::string_view kTooLarge =
    "Qdrant result exceeds 8 MiB; request fewer points or payload fields";
constexpr std::string_view kRedirect =
    "Qdrant redirects are refused; use the final server hostname.";
constexpr std::string_view kDenied =
    "Qdrant access denied. Check the API key and collection permissions.";
constexpr std::string_view kNoResult = "Qdrant response has no result";
constexpr std::string_view kUnexpectedFromServer = "Unexpected response from Qdrant";
constexpr std::string_view kRedacted = "[redacted]";

tls::CaFileRules ca_file_rules() {
  tls::CaFileRules rules;
  rules.max_bytes = kCaFileBytes;
  rules.unreadable = "Could not read CA certificate: {}";
  rules.not_a_file = "Choose a PEM CA certificate file";
  rules.too_large = "CA certificate bundle exceeds 1 MiB";
  rules.invalid_pem = "Invalid PEM CA certificate";
  rules.no_certificates = "The CA file contains no PEM certificates";
  return rules;
}

// --- requests -------------------------------------------------------------------------

bool has_control_byte(std::string_view key) {
  // The bytes are read as unsigned so that those from 0x80 up are not taken for negative values
  // below 0x20. Line breaks are refused because they would end the header; a tab is allowed.
  for (unsigned char c : key)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

std::string redact(std::string text, const std::optional<std::string>& key) {
  // An empty key would be found at every position without moving start forward, and the loop below
  // would never end.
  if (!key || key->empty()) return text;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(*key, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start);
    out += kRedacted;
    start = at + key->size();
  }
  out.append(text, start);
  return out;
}

// Counts code points, not bytes, so the cut falls between characters. A shorter text comes back
// whole.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
  return text.substr(0, i);
}

// An answer within the cap that the request could not hold beside what it holds already.
CoreError too_large_to_read(const std::string& why) {
  return CoreError::query("Qdrant result too large to read: " + why +
                          "; request fewer points or payload fields");
}

CoreError transport_failure(const http::HttpError& error, RequestControl* control,
                            bool deadline_bound) {
  switch (error.kind) {
    case http::HttpError::Kind::TooLarge:
      if (error.over_budget) {
        if (control) control->oversize = RequestControl::Oversize::OverBudget;
        return too_large_to_read(RequestBudget::current().refusal());
      }
      // An oversized header section gives the same message but leaves the flag unset, as it says
      // nothing about the size of the result.
      if (control && !error.head) control->oversize = RequestControl::Oversize::OverCap;
      return CoreError::query(std::string(kTooLarge));
    // With 8 s left and a connect limit of 5 s, the request is bound by the deadline yet may time
    // out while connecting. Comparing the clock with the deadline, less a small slack, tells the
    // two apart. The deadline can be read here because deadline_bound is set just when there is
    // one.
    case http::HttpError::Kind::Timeout:
      // The cut limit ran out, not the request's own connect limit.
      if (deadline_bound && control && Clock::now() + http::kTimeoutSlack >= *control->deadline)
        control->deadline_passed = true;
      return CoreError::query(std::string(kTimedOut));
    case http::HttpError::Kind::Cancelled:
      if (control) control->cancelled = true;
      return CoreError::query(std::string(kFailedPrefix) + "cancelled");
    default: return CoreError::query(std::string(kFailedPrefix) + error.text);
  }
}

}  // namespace

std::string QdrantClient::base_url() const {
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return scheme + "://" + host + (default_port ? "" : ":" + std::to_string(port)) + "/";
}

bool is_unsigned_integer(const json::Value& value) {
  return value.is_number() && value.as_number().kind() == json::Number::Kind::Unsigned;
}

std::optional<std::string> qdrant_url_host(std::string_view text) {
  // The host setter: unless bracketed, the text is cut at its first colon (a port written
  // after the name is dropped); a bracketed address ends at its bracket.
  if (!text.empty() && text.front() == '[') {
    // "[::1]:6333" yields "[::1]": the brackets are kept and whatever follows them is dropped.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return http::parse_url_host(text.substr(0, close + 1));
  }
  // "db.local:6333" yields "db.local"; without a colon, find returns npos and the whole text is
  // used. An IPv6 address must therefore be bracketed to come through whole.
  return http::parse_url_host(text.substr(0, text.find(':')));
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". The percent sign is encoded too: a name
// holding "%2F" is sent as "%252F" and cannot turn into a slash when decoded.
std::string qdrant_encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' ||
                        c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == '%' ||
                        c == '\\';
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<QdrantClient> qdrant_client_config(const ConnectionConfig& config,
                                          const std::optional<std::string>& api_key,
                                          const std::optional<TunnelAddress>& tunnel,
                                          const QdrantLimits& limits) {
  const std::string_view host = trim_unicode_whitespace(config.host);
  for (std::size_t i = 0; i < host.size();) {
    // The ends are already trimmed, so whitespace found here lies inside the name. The other
    // characters would start a path, user information, a query or a fragment in the URL.
    const char32_t c = next_code_point(host, i);
    if (is_unicode_whitespace(c) || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\')
      return fail(CoreError::invalid_input(std::string(kHostWithPath)));
  }
  const bool tls = config.tls == TlsMode::Require;
  if (tunnel && tls) {
    std::array<unsigned char, 16> bytes{};
    // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes hold
    // the larger result, an IPv6 address; just the return value matters.
    const std::string host_text(host);
    if (inet_pton(AF_INET, host_text.c_str(), bytes.data()) == 1 ||
        inet_pton(AF_INET6, host_text.c_str(), bytes.data()) == 1)
      return fail(CoreError::invalid_input(std::string(kTlsTunnelNeedsName)));
  }

  QdrantClient client;
  client.scheme = tls ? "https" : "http";
  auto url_host = qdrant_url_host(host);
  if (!url_host) return fail(CoreError::invalid_input(std::string(kInvalidHost)));
  client.host = *url_host;
  // A 16-bit port is always one the URL accepts.
  client.port = tunnel ? tunnel->port : config.port;

  // An empty key counts as none: api_key stays unset and no header is sent.
  if (api_key && !api_key->empty()) {
    if (has_control_byte(*api_key))
      return fail(CoreError::invalid_input(std::string(kInvalidApiKey)));
    client.api_key = *api_key;
  }

  http::ClientOptions options;
  if (config.tls_ca_file && !is_blank(*config.tls_ca_file))
    options.roots =
        TAVOLK_TRY(tls::load_ca_file(expand_home(*config.tls_ca_file), ca_file_rules()));
  if (tunnel) {
    // With TLS the URL keeps the server's name, which the certificate is checked against, and the
    // resolve entry leads that name to the tunnel. Without TLS there is no name to verify, so the
    // URL points straight at the tunnel. The port is already the tunnel's in both cases.
    if (tls)
      options.resolve = http::Resolve{client.host, tunnel->port, tunnel->host};
    else
      client.host = tunnel->host;
  }
  // The options are moved in, so roots and resolve must be set before this line.
  client.http = std::make_shared<const http::HttpClient>(std::move(options));
  client.limits = limits;
  return client;
}

std::string qdrant_server_error(const QdrantClient& client, long status,
                                const json::Value& document) {
  std::string text(kUnexpectedFromServer);
  if (const json::Value* state = document.find("status"); state && state->is_object()) {
    if (const json::Value* error = state->find("error"); error && error->is_string())
      text = error->as_string();
  }
  // The key is removed before the text is shortened. The other way round, a key starting five
  // characters before the cut would leave those five in the message, where they no longer match.
  text = first_characters(redact(std::move(text), client.api_key), kServerTextCharacters);
  return "Qdrant HTTP " + std::to_string(status) + ": " + text;
}

Result<json::Value> qdrant_request(const QdrantClient& client,
                                   const std::vector<std::string>& segments,
                                   const json::Value* body, bool result_only,
                                   RequestControl* control) {
  http::Request request;
  request.url = client.base_url();
  request.url.pop_back();  // the path below starts with its own "/"
  std::string path;
  for (const std::string& segment : segments) {
    // Encoding leaves dots as they are, and a URL treats these two segments as steps within the
    // path, so they are skipped.
    if (segment == "." || segment == "..") continue;
    path += '/';
    path += qdrant_encode_segment(segment);
  }
  // No segments means the root document.
  request.url += path.empty() ? "/" : path;
  // The body decides the method: with one the request is a POST and also tells the server its time
  // limit in the query string.
  if (body != nullptr) {
    request.url += "?timeout=";
    request.url += kServerTimeoutSeconds;
    request.method = http::Request::Method::Post;
    request.body = json::write(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (client.api_key) request.headers.emplace_back("api-key", *client.api_key);
  request.connect_timeout = client.limits.connect_timeout;
  request.total_timeout = client.limits.request_timeout;
  request.max_body_bytes = client.limits.max_body_bytes;

  bool deadline_bound = false;
  if (control && control->deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*control->deadline - Clock::now());
    // The cast drops fractions, so less than a full millisecond counts as passed, and nothing is
    // sent.
    if (left <= std::chrono::milliseconds(0)) {
      control->deadline_passed = true;
      return fail(CoreError::query(std::string(kTimedOut)));
    }
    // With limits of 10 s in all and 5 s to connect, 7 s left cuts the total to 7 s and leaves the
    // connect limit alone; 3 s left cuts both to 3 s. In both cases the request is marked as bound
    // by the deadline.
    if (left < request.total_timeout) {
      request.total_timeout = left;
      deadline_bound = true;
    }
    if (left < request.connect_timeout) request.connect_timeout = left;
  }
  if (control) request.cancellation = control->cancellation;

  auto response = client.http->send(request);
  if (!response) return fail(transport_failure(response.error(), control, deadline_bound));
  const long status = response->status;
  // Redirects and refused access are settled by status alone, before parsing, so their bodies need
  // not be JSON.
  if (status >= 300 && status <= 399) return fail(CoreError::query(std::string(kRedirect)));
  if (status == 401 || status == 403) return fail(CoreError::query(std::string(kDenied)));

  auto document = json::parse_and_free(response->body, json::kRecordDepth,
                                       json::tree_budget_for(client.limits.max_body_bytes));
  if (!document) {
    // Running out of the parser's memory budget is reported as an oversized result, not as invalid
    // JSON.
    if (document.error().too_large) {
      if (control) control->oversize = RequestControl::Oversize::OverBudget;
      return fail(too_large_to_read(document.error().message));
    }
    return fail(
        CoreError::query("Qdrant returned invalid JSON (HTTP " + std::to_string(status) + ")"));
  }
  if (status >= 200 && status <= 299) {
    if (!result_only) return std::move(*document);
    const json::Value* state = document->find("status");
    // A 2xx answer whose status is not "ok" falls through to the error below, which then reads,
    // for example, "Qdrant HTTP 200: " and the server's text.
    if (state && state->is_string() && state->as_string() == "ok") {
      json::Value* result = document->as_object().find("result");
      if (result == nullptr) return fail(CoreError::query(std::string(kNoResult)));
      return std::move(*result);
    }
  }
  return fail(CoreError::query(qdrant_server_error(client, status, *document)));
}

Result<json::Value> qdrant_points_request(const QdrantClient& client, const std::string& collection,
                                          std::string_view operation, const json::Value& body,
                                          RequestControl* control) {
  // Retrieve posts to the points path itself; the others add their name, as in
  // "/collections/docs/points/scroll".
  std::vector<std::string> segments = {"collections", collection, "points"};
  if (operation != "retrieve") segments.emplace_back(operation);
  json::Value result = TAVOLK_TRY(qdrant_request(client, segments, &body, true, control));
  // Each operation has its own result shape: an array for retrieve, an unsigned count for count, a
  // points array for query and scroll. Callers can rely on that part once this returns.
  bool shaped = false;
  if (operation == "retrieve") {
    shaped = result.is_array();
  } else if (operation == "count") {
    const json::Value* count = result.find("count");
    shaped = count != nullptr && is_unsigned_integer(*count);
  } else {
    const json::Value* points = result.find("points");
    shaped = points != nullptr && points->is_array();
  }
  if (!shaped) return fail(CoreError::query(std::string(kUnexpectedStructure)));
  return result;
}

}  // namespace tavolk::qdrant
