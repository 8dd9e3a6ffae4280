#include "http.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"
#include "tavolk/core/tls.hpp"

namespace tavolk::qdrant {

namespace {

constexpr std::string_view kHostWithPath = "Enter a Qdrant hostname without a URL or path";
constexpr std::string_view kTlsTunnelNeedsName =
    "Qdrant TLS through SSH requires the server DNS hostname for certificate verification.";
constexpr std::string_view kInvalidHost = "Invalid Qdrant hostname";
constexpr std::string_view kInvalidApiKey = "Invalid API key header";
constexpr std::string_view kTimedOut = "Qdrant request exceeded its timeout";
constexpr std::string_view kFailedPrefix = "Qdrant request failed: ";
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

// --- URL host rules -------------------------------------------------------------------

bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%': return true;
    default: return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The URL standard's IPv4 number: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    if (value > (std::uint64_t{1} << 40)) return std::nullopt;  // far beyond any address
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = numbers.size(); i < 5; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// IPv6 in the URL standard's serialization: lower-case hexadecimal pieces, the first longest
// run of two or more zero pieces compressed, never a dotted IPv4 tail.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%x", pieces[i]);
    out += buffer;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the URL standard asks for it: non-transitional, bidi and joiner checks,
// no hyphen or DNS length checks, no STD3 rules.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const std::int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                             out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

// --- requests -------------------------------------------------------------------------

bool has_control_byte(std::string_view key) {
  for (unsigned char c : key)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

std::string redact(std::string text, const std::optional<std::string>& key) {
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

std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
  return text.substr(0, i);
}

CoreError transport_failure(const http::HttpError& error, RequestControl* control,
                            bool deadline_bound) {
  switch (error.kind) {
    case http::HttpError::Kind::TooLarge: return CoreError::query(std::string(kTooLarge));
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
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parse_ipv6(text.substr(1, close - 1));
  }
  text = text.substr(0, text.find(':'));
  if (text.empty()) return std::nullopt;
  const std::string domain = percent_decode(text);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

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
    const char32_t c = next_code_point(host, i);
    if (is_unicode_whitespace(c) || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\')
      return fail(CoreError::invalid_input(std::string(kHostWithPath)));
  }
  const bool tls = config.tls == TlsMode::Require;
  if (tunnel && tls) {
    std::array<unsigned char, 16> bytes{};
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
    if (tls)
      options.resolve = http::Resolve{client.host, tunnel->port, tunnel->host};
    else
      client.host = tunnel->host;
  }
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
    if (segment == "." || segment == "..") continue;
    path += '/';
    path += qdrant_encode_segment(segment);
  }
  request.url += path.empty() ? "/" : path;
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
    if (left <= std::chrono::milliseconds(0)) {
      control->deadline_passed = true;
      return fail(CoreError::query(std::string(kTimedOut)));
    }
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
  if (status >= 300 && status <= 399) return fail(CoreError::query(std::string(kRedirect)));
  if (status == 401 || status == 403) return fail(CoreError::query(std::string(kDenied)));

  auto document = json::parse(response->body, json::kRecordDepth);
  if (!document)
    return fail(
        CoreError::query("Qdrant returned invalid JSON (HTTP " + std::to_string(status) + ")"));
  response->body.clear();
  response->body.shrink_to_fit();
  if (status >= 200 && status <= 299) {
    if (!result_only) return std::move(*document);
    const json::Value* state = document->find("status");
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
  std::vector<std::string> segments = {"collections", collection, "points"};
  if (operation != "retrieve") segments.emplace_back(operation);
  json::Value result = TAVOLK_TRY(qdrant_request(client, segments, &body, true, control));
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
