/*
 * Turns connection settings into a reusable client and carries JSON requests to an OpenSearch
 * server. opensearch_client_config checks the settings and stores them as a base URL, credentials
 * and limits, which opensearch_send then reads for each request. opensearch_send builds the URL
 * and request, and judges the outcome in a fixed order: transport failure, status code, JSON
 * parse, then a top-level "error" member. opensearch_request takes the same path without a
 * cancellation or deadline and drops the stop reason. The client is passed as const, so requests
 * share its settings without changing them.
 */
#include "http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"
#include "tavolk/core/tls.hpp"
#include "tavolk/core/url_host.hpp"

namespace tavolk::opensearch {
namespace {

Failure<CoreError> invalid(std::string_view text) {
  return fail(CoreError::invalid_input(std::string(text)));
}

// Only tests whether the text is an address literal; no name is looked up. The parsed bytes are
// discarded, and 16 of them are enough for IPv6, the larger of the two forms.
bool is_ip_address(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Covers the ASCII controls, DEL (127) and the C1 controls up to 159.
bool is_control(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159);
}

tls::CaFileRules ca_file_rules() {
  tls::CaFileRules rules;
  rules.max_bytes = kMaxCaFileBytes;
  rules.unreadable = "Could not read the CA certificate file: {}";
  rules.not_a_file = "Choose a PEM CA certificate file";
  // This text states the value of kMaxCaFileBytes (1 << 20 bytes), so the two have to change
  // together.
  rules.too_large = "CA certificate bundle exceeds 1 MiB";
  // The reader's detail says nothing the user can act on.
  rules.invalid_pem = "Invalid PEM CA certificate";
  rules.no_certificates = "The CA file contains no PEM certificates";
  return rules;
}

// Plain ASCII ranges keep the result independent of the locale, and bytes of multi-byte UTF-8
// characters fall outside them and get escaped.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Without the unsigned cast, a byte above 127 could be negative and index before kHex. For "/"
  // (0x2F) the high half is 2 and the low half 15, which gives "%2F".
  auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// Form encoding differs from path encoding in three characters: a space becomes "+", "~" is
// escaped and "*" stays. A literal "+" becomes "%2B", so it cannot be read back as a space: "a
// b+c" gives "a+b%2Bc".
void append_form(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (unreserved(c) && c != '~') {
      out += c;
    } else if (c == '*') {
      out += c;
    } else {
      append_escaped(out, c);
    }
  }
}

// The error type worth quoting: a short word of the server's own vocabulary, never free
// text from the body.
std::string error_type(const json::Value& document) {
  const json::Value* error = document.find("error");
  const json::Value* type = error == nullptr ? nullptr : error->find("type");
  if (type == nullptr || !type->is_string()) return "request_failed";
  std::string_view text = type->as_string();
  if (text.size() > kMaxErrorTypeBytes) return "request_failed";
  for (char c : text) {
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // One unexpected character replaces the whole type instead of being cut out, so
    // "index_not_found_exception" passes while a type containing a space is not quoted at all.
    if (!word) return "request_failed";
  }
  return std::string(text);
}

// For failures read from the server's answer; nothing outside stopped the request, hence
// Stop::None.
Failure<RequestFailure> query_failure(std::string text) {
  return fail(RequestFailure{CoreError::query(std::move(text)), RequestFailure::Stop::None});
}

}  // namespace

// Timeouts and oversized bodies get fixed texts, other kinds append the transport's own text.
// opensearch_send handles Cancelled before calling this.
CoreError opensearch_client_error(const http::HttpError& error) {
  if (error.kind == http::HttpError::Kind::Timeout) {
    return CoreError::query("OpenSearch request exceeded 10 seconds");
  }
  if (error.kind == http::HttpError::Kind::TooLarge)
    return CoreError::query(std::string(kTooLargeText));
  return CoreError::query("OpenSearch request failed: " + error.text);
}

Result<OpenSearchClient> opensearch_client_config(const ConnectionConfig& config,
                                                  const std::optional<std::string>& password,
                                                  const std::optional<TunnelAddress>& tunnel,
                                                  ClientLimits limits) {
  std::string host(trim_unicode_whitespace(config.host));
  // The loop has no step of its own because next_code_point moves i past the character it decodes.
  // Surrounding white space is already trimmed, so any found here is inside the name.
  for (std::size_t i = 0; i < host.size();) {
    char32_t c = next_code_point(host, i);
    // In a URL these characters would end the host or turn its front part into user information. A
    // colon is left for parse_url_host to judge, since IPv6 literals contain it.
    if (is_unicode_whitespace(c) || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') {
      return invalid("Enter an OpenSearch hostname without a URL or path");
    }
  }
  bool use_tls = config.tls == TlsMode::Require;
  if (tunnel && use_tls && is_ip_address(host)) {
    return invalid(
        "OpenSearch TLS through SSH requires the server DNS hostname for certificate "
        "verification.");
  }
  std::optional<std::string> name = http::parse_url_host(host);
  if (!name) return invalid("Invalid OpenSearch hostname");
  // With a tunnel the configured port plays no part in the URL.
  std::uint16_t port = tunnel ? tunnel->port : config.port;
  if (port == 0) return invalid("Invalid OpenSearch port");

  // Stays unset for a missing or empty user name; opensearch_send sends credentials only when it
  // is set.
  std::optional<std::string> username;
  if (config.username && !config.username->empty()) {
    const std::string& user = *config.username;
    for (std::size_t i = 0; i < user.size();) {
      char32_t c = next_code_point(user, i);
      // Basic authentication joins name and password with ":", so a colon in the name would move
      // the split between them.
      if (c == ':' || is_control(c)) return invalid("Invalid OpenSearch username");
    }
    username = user;
  }
  // An empty password without a user name is accepted, and dropped when the client is built.
  if (!username && password && !password->empty()) {
    return invalid("A username is required with a password");
  }

  http::ClientOptions options;
  // A blank path counts as no CA file. The file is read after the other checks, so a bad host,
  // port or user name fails without touching the disk.
  if (config.tls_ca_file && !is_blank(*config.tls_ca_file)) {
    options.roots =
        TAVOLK_TRY(tls::load_ca_file(expand_home(*config.tls_ca_file), ca_file_rules()));
  }

  std::string url_name = *name;
  if (tunnel) {
    if (use_tls) {
      // The URL keeps the name for SNI and the certificate check; only the address moves.
      options.resolve = http::Resolve{*name, tunnel->port, tunnel->host};
    } else {
      url_name =
          tunnel->host.find(':') != std::string::npos ? "[" + tunnel->host + "]" : tunnel->host;
    }
  }

  std::string base = (use_tls ? "https://" : "http://") + url_name + ":" + std::to_string(port);
  return OpenSearchClient{std::move(base), std::move(username),
                          username ? password : std::optional<std::string>(),
                          http::HttpClient(std::move(options)), limits};
}

std::string opensearch_url(const OpenSearchClient& client, const PathSegments& path,
                           const QueryPairs& query) {
  std::string url = client.base_url;
  url += '/';
  // A flag instead of the index, because dropped dot segments must not leave a stray slash: {"..",
  // "logs"} gives "/logs". An empty path gives just "/".
  bool first = true;
  for (const std::string& segment : path) {
    // A dot segment would walk the path instead of naming something.
    if (segment == "." || segment == "..") continue;
    if (!first) url += '/';
    first = false;
    for (char c : segment) {
      if (unreserved(c)) {
        url += c;
      } else {
        // A slash inside a segment becomes "%2F", so a name cannot add a path level.
        append_escaped(url, c);
      }
    }
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    append_form(url, query[i].first);
    url += '=';
    append_form(url, query[i].second);
  }
  return url;
}

Expected<json::Value, RequestFailure> opensearch_send(const OpenSearchClient& client,
                                                      const PathSegments& path,
                                                      const QueryPairs& query,
                                                      const json::Object* body,
                                                      const RequestControl& control) {
  using Clock = std::chrono::steady_clock;
  http::Request request;
  request.url = opensearch_url(client, path, query);
  request.connect_timeout = client.limits.connect;
  request.total_timeout = client.limits.request;
  request.max_body_bytes = client.limits.max_body_bytes;
  request.cancellation = control.cancellation;
  // Records that the view's remaining time, not the request's own limit, set total_timeout. A
  // later timeout is classified by it.
  bool view_bound = false;
  if (control.deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*control.deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left counts as none and nothing is
    // sent.
    if (left <= std::chrono::milliseconds(0)) {
      return fail(RequestFailure{CoreError::query("OpenSearch request exceeded 10 seconds"),
                                 RequestFailure::Stop::Deadline});
    }
    // With the default limits, 3,200 ms left cuts both the total and the connect timeout to 3,200
    // ms; with 7,000 ms left the connect timeout stays at 5,000 ms.
    if (left < request.total_timeout) {
      request.total_timeout = left;
      view_bound = true;
    }
    request.connect_timeout = std::min(request.connect_timeout, left);
  }
  if (client.username) {
    // A user name without a password is allowed and sent with an empty one.
    request.basic_auth = http::BasicAuth{*client.username, client.password.value_or("")};
  }
  if (body != nullptr) {
    request.method = http::Request::Method::Post;
    request.headers.emplace_back("Content-Type", "application/json");
    // Copies the body, so the caller's object stays intact; opensearch_search still needs it to
    // read the hits.
    request.body = json::write(json::Value(*body));
  }

  Expected<http::Response, http::HttpError> sent = client.http.send(request);
  if (!sent) {
    const http::HttpError& error = sent.error();
    if (error.kind == http::HttpError::Kind::Cancelled) {
      return fail(RequestFailure{CoreError::query("cancelled"), RequestFailure::Stop::Cancelled});
    }
    // Only the view's own end counts as the view's limit: a connect limit that ran out
    // earlier is the request's failure.
    if (error.kind == http::HttpError::Kind::Timeout && view_bound &&
        Clock::now() + http::kTimeoutSlack >= *control.deadline) {
      // The remaining time was rounded down to whole milliseconds, so the timeout can fire just
      // before the deadline; kTimeoutSlack lets it still count as the view's.
      return fail(RequestFailure{opensearch_client_error(error), RequestFailure::Stop::Deadline});
    }
    return fail(RequestFailure{opensearch_client_error(error), RequestFailure::Stop::None});
  }

  const long status = sent->status;
  // Redirects and access errors are answered before parsing, so their texts appear even when the
  // body is not JSON.
  if (status >= 300 && status <= 399) {
    return query_failure("OpenSearch redirects are refused; use the final server hostname.");
  }
  if (status == 401 || status == 403) {
    return query_failure(
        "OpenSearch access denied. Check the credentials and permissions for this index or "
        "diagnostic API.");
  }
  json::Read<json::Value> parsed = json::parse_and_free(
      sent->body, json::kDataDepth, json::tree_budget_for(client.limits.max_body_bytes));
  if (!parsed) {
    // Separates a document that outgrew the tree budget, which a narrower request can cure, from
    // one that is malformed.
    if (parsed.error().too_large) {
      return query_failure("OpenSearch response too large to read: " + parsed.error().message +
                           "; use a specific index, fewer results or fewer source fields");
    }
    return query_failure("OpenSearch returned invalid JSON (HTTP " + std::to_string(status) + ")");
  }
  // A 2xx status alone is not success: an answer with a top-level "error" member falls through to
  // the failure below.
  if (status >= 200 && status <= 299 && parsed->find("error") == nullptr) {
    return std::move(*parsed);
  }
  return query_failure("OpenSearch HTTP " + std::to_string(status) + ": " + error_type(*parsed) +
                       ". Check the index, query and permissions.");
}

Result<json::Value> opensearch_request(const OpenSearchClient& client, const PathSegments& path,
                                       const QueryPairs& query, const json::Object* body) {
  auto sent = opensearch_send(client, path, query, body, RequestControl{});
  // The stop reason can be dropped because the empty RequestControl sets neither a cancellation
  // nor a deadline.
  if (!sent) return fail(std::move(sent).error().error);
  return std::move(*sent);
}

}  // namespace tavolk::opensearch
