#include "transport.hpp"

#include <algorithm>

#include "json_text.hpp"
#include "results.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"
#include "tavolk/core/tls.hpp"
#include "tavolk/core/url_host.hpp"
#include "utf8.hpp"

namespace tavolk::clickhouse {
namespace {

constexpr const char* kTlsTunnelNeedsName =
    "ClickHouse TLS through SSH requires the server DNS hostname for certificate "
    "verification, not an IP address.";
constexpr const char* kBadHost = "Enter a ClickHouse hostname, without a URL or path";
constexpr const char* kBadPort = "Invalid ClickHouse port";

// The settings every statement carries, in this order: numbers that JSON cannot hold as
// numbers quoted (all 64-bit digits; nan and inf, which would otherwise arrive as null, like
// a NULL), read-only, bounded in time, rows, bytes and memory, and answered only once the
// statement has ended.
constexpr std::pair<const char*, const char*> kFixedSettings[] = {
    {"default_format", "JSONCompact"},
    {"output_format_json_quote_64bit_integers", "1"},
    {"output_format_json_quote_denormals", "1"},
    {"readonly", "1"},
    {"max_execution_time", "10"},
    {"max_result_rows", "1001"},
    {"max_result_bytes", "4194304"},
    {"result_overflow_mode", "throw"},
    {"max_memory_usage", "268435456"},
    {"wait_end_of_query", "1"},
    {"buffer_size", "8388608"},
};

tls::CaFileRules ca_rules() {
  tls::CaFileRules rules;
  rules.max_bytes = kMaxCaFileBytes;
  rules.unreadable = "Could not read the CA certificate file: {}";
  rules.not_a_file = "Choose a PEM CA certificate file";
  rules.too_large = "CA certificate bundle exceeds 1 MiB";
  rules.invalid_pem = "Invalid PEM CA certificate: {}";
  rules.no_certificates = "The CA file contains no PEM certificates";
  return rules;
}

// The host as the URL holds it, read by core's URL host parser, or nothing for a host the
// URL refuses. Nothing is cut off first: a port, path or user part written with the host is
// refused, not dropped. An IPv6 address written without brackets is an IP host too.
std::optional<std::string> url_host(std::string_view host, const tls::PeerName& peer) {
  if (peer.kind == tls::PeerName::Kind::IPv6 && host.front() != '[')
    return http::parse_url_host("[" + peer.text + "]");
  return http::parse_url_host(host);
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  append_form_encoded(out, key);
  out += '=';
  append_form_encoded(out, value);
}

bool has_shape(const json::Value& document) {
  if (!document.is_object()) return false;
  const json::Value* meta = document.find("meta");
  const json::Value* data = document.find("data");
  if (meta == nullptr || data == nullptr || !meta->is_array() || !data->is_array()) return false;
  for (const json::Value& column : meta->as_array()) {
    const json::Value* name = column.find("name");
    const json::Value* type = column.find("type");
    if (name == nullptr || type == nullptr || !name->is_string() || !type->is_string())
      return false;
  }
  const std::size_t width = meta->as_array().size();
  return std::all_of(data->as_array().begin(), data->as_array().end(), [&](const json::Value& row) {
    return row.is_array() && row.as_array().size() == width;
  });
}

}  // namespace

Result<Endpoint> build_endpoint(const ConnectionConfig& config,
                                const std::optional<TunnelAddress>& tunnel,
                                const ClickHouseLimits& limits) {
  const std::string_view host = trim_unicode_whitespace(config.host);
  const tls::PeerName peer = tls::peer_name(host);
  const bool with_tls = config.tls == TlsMode::Require;
  const auto url_name = url_host(host, peer);
  // An address is refused as the URL reads it too ("2130706433" is 127.0.0.1 there), since
  // that is what the certificate would be checked against.
  const bool url_is_address =
      url_name && tls::peer_name(*url_name).kind != tls::PeerName::Kind::Name;
  if (tunnel && with_tls && (peer.kind != tls::PeerName::Kind::Name || url_is_address))
    return fail(CoreError::invalid_input(kTlsTunnelNeedsName));

  if (!url_name) return fail(CoreError::invalid_input(kBadHost));
  const std::uint16_t port = tunnel ? tunnel->port : config.port;
  if (port == 0) return fail(CoreError::invalid_input(kBadPort));

  http::ClientOptions options;
  if (config.tls_ca_file && !is_blank(*config.tls_ca_file)) {
    auto bundle = tls::load_ca_file(expand_home(*config.tls_ca_file), ca_rules());
    if (!bundle) return fail(std::move(bundle).error());
    options.roots = std::move(*bundle);
  }

  std::string url_host_text = *url_name;
  if (tunnel) {
    if (with_tls) {
      // The name stays in the URL for SNI and the certificate check; only the connection
      // goes to the tunnel's end, with no name lookup at all.
      options.resolve = http::Resolve{*url_name, port, tunnel->host};
    } else {
      // The tunnel's end is an IPv4 loopback address; an IPv6 one would need brackets.
      const bool v6 = tunnel->host.find(':') != std::string::npos;
      url_host_text = v6 ? "[" + tunnel->host + "]" : tunnel->host;
    }
  }

  Endpoint endpoint;
  endpoint.client = std::make_shared<const http::HttpClient>(std::move(options));
  endpoint.base_url = std::string(with_tls ? "https://" : "http://") + url_host_text + ":" +
                      std::to_string(port) + "/";
  endpoint.limits = limits;
  return endpoint;
}

std::string query_string(std::string_view database, const Params& params,
                         const std::optional<std::string>& query_id) {
  std::string out;
  append_pair(out, "database", database);
  for (const auto& [key, value] : kFixedSettings) append_pair(out, key, value);
  for (const auto& [key, value] : params) append_pair(out, key, value);
  if (query_id) append_pair(out, "query_id", *query_id);
  return out;
}

CoreError answer_does_not_fit() {
  return CoreError::query("The ClickHouse answer does not fit: " +
                          RequestBudget::current_or_for_cap().refusal());
}

std::string error_answer_text(std::string_view body) {
  return first_code_points(body, kMaxErrorCharacters);
}

static_assert(kJsonDepth == 128, "kNestedTooDeep names the depth");

Result<json::Value> read_document(std::string_view body) {
  // Nothing reads past the result table's rows and the one that marks it truncated.
  bool too_deep = false;
  auto document = parse_json_keeping_numbers(body, kMaxResultRows + 1, &too_deep);
  if (!document) return fail(CoreError::query(too_deep ? kNestedTooDeep : kIncompleteJson));
  if (!has_shape(*document)) return fail(CoreError::query(kUnexpectedShape));
  return std::move(*document);
}

namespace {

// The request that sends one statement, with the endpoint's limits and the caller's control.
http::Request statement_request(const Endpoint& endpoint, std::string_view sql,
                                const Params& params, const std::optional<std::string>& query_id,
                                const QueryControl& control) {
  http::Request request;
  request.method = http::Request::Method::Post;
  request.url = endpoint.base_url + "?" + query_string(endpoint.database, params, query_id);
  request.basic_auth = http::BasicAuth{endpoint.user, endpoint.password.value_or("")};
  request.body = std::string(sql);
  request.connect_timeout = endpoint.limits.connect_timeout;
  request.total_timeout = endpoint.limits.request_timeout;
  if (control.deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(*control.deadline -
                                                               std::chrono::steady_clock::now());
    request.total_timeout = std::clamp(left, milliseconds(1), request.total_timeout);
    request.connect_timeout = std::min(request.connect_timeout, request.total_timeout);
  }
  request.max_body_bytes = kMaxResponseBytes;
  request.skip_error_bodies = false;  // the whole body, under the cap, before the status
  request.cancellation = control.cancellation;
  return request;
}

// The status and the failures of a request whose body is `body`.
Result<void> check_answer(const http::Request& request, const Endpoint& endpoint,
                          const Expected<http::Response, http::HttpError>& response,
                          std::string_view body, const QueryControl& control) {
  if (!response) {
    const http::HttpError& error = response.error();
    if (error.kind == http::HttpError::Kind::Timeout && control.ran_out != nullptr &&
        request.total_timeout < endpoint.limits.request_timeout)
      *control.ran_out = true;
    if (error.kind == http::HttpError::Kind::TooLarge && error.over_budget)
      return fail(answer_does_not_fit());
    if (error.kind == http::HttpError::Kind::TooLarge)
      return fail(CoreError::query(error.head ? kResponseHeadTooLarge : kResponseTooLarge));
    return fail(CoreError::connection(error.text));
  }
  if (response->status < 200 || response->status > 299)
    return fail(CoreError::query(error_answer_text(body)));
  return {};
}

}  // namespace

Result<std::string> query_body(const Endpoint& endpoint, std::string_view sql, const Params& params,
                               const std::optional<std::string>& query_id,
                               const QueryControl& control) {
  const http::Request request = statement_request(endpoint, sql, params, query_id, control);
  auto response = endpoint.client->send(request);
  TAVOLK_CHECK(check_answer(request, endpoint, response,
                            response ? std::string_view(response->body) : std::string_view(),
                            control));
  return std::move(response->body);
}

Result<void> query_body_into(const Endpoint& endpoint, std::string_view sql, const Params& params,
                             const std::optional<std::string>& query_id,
                             const QueryControl& control, std::string& body,
                             const std::function<void(std::string_view)>& arrived) {
  body.clear();
  http::Request request = statement_request(endpoint, sql, params, query_id, control);
  // The client counts the bytes against the cap before each piece is handed over.
  request.keep_body = false;
  request.on_chunk = [&body, &arrived](std::string_view piece) {
    body += piece;
    if (arrived) arrived(body);
  };
  auto response = endpoint.client->send(request);
  return check_answer(request, endpoint, response, body, control);
}

Result<json::Value> run_query(const Endpoint& endpoint, std::string_view sql, const Params& params,
                              const std::optional<std::string>& query_id,
                              const QueryControl& control) {
  const std::string body = TAVOLK_TRY(query_body(endpoint, sql, params, query_id, control));
  return read_document(body);
}

Result<void> run_command(const Endpoint& endpoint, std::string_view sql) {
  TAVOLK_CHECK(query_body(endpoint, sql, {}, std::nullopt, {}));
  return {};
}

}  // namespace tavolk::clickhouse
