#include "contact.hpp"

#include <asio/io_context.hpp>

#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::cassandra {
namespace {

const tls::CaFileRules& ca_rules() {
  static const tls::CaFileRules rules{
      .max_bytes = kMaxCaFileBytes,
      .refuse_links = true,
      .unreadable = "Could not read the CA certificate file: {}",
      .not_a_file = "Choose a PEM CA certificate file",
      .too_large = "CA certificate bundle exceeds 1 MiB",
      // A section that does not decode is a malformed file; one that decodes to something
      // other than a certificate is a refused root.
      .invalid_pem = "Could not read the CA certificate file: {}",
      .no_certificates = "No trusted CA certificates were found",
      .invalid_certificate = "Invalid CA certificate: {}",
  };
  return rules;
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

Result<TlsConfig> cassandra_tls_config(const ConnectionConfig& config) {
  tls::TrustRoots roots;
  if (config.tls_ca_file && !is_blank(*config.tls_ca_file)) {
    roots = TAVOLK_TRY(tls::load_ca_file(expand_home(*config.tls_ca_file), ca_rules()));
  }
  const std::string host(trim_unicode_whitespace(config.host));
  auto name = tls::peer_name(host);
  if (name.kind == tls::PeerName::Kind::Name && !valid_dns_name(name.text)) {
    return fail(CoreError::invalid_input("Invalid Cassandra TLS hostname"));
  }
  auto context = tls::ClientContext::create(roots);
  if (!context) return fail(CoreError::invalid_input(context.error().text));
  return TlsConfig{std::move(*context), host};
}

Result<asio::ip::tcp::endpoint> cassandra_endpoint(const ConnectionConfig& config,
                                                   const std::optional<TunnelAddress>& tunnel,
                                                   std::chrono::milliseconds timeout) {
  if (tunnel) {
    std::error_code ec;
    auto address = asio::ip::make_address(tunnel->host, ec);
    if (ec) return fail(CoreError::connection(ec.message()));
    return asio::ip::tcp::endpoint(address, tunnel->port);
  }
  const std::string host(trim_unicode_whitespace(config.host));
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  std::optional<asio::ip::tcp::endpoint> reached;
  std::string last_error;
  bool resolved_none = false;
  asio::ip::tcp::resolver::results_type results;
  std::size_t next = 0;
  std::function<void()> try_next = [&] {
    if (next >= results.size()) {
      if (results.empty()) resolved_none = true;
      return;
    }
    auto it = results.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(next++));
    std::error_code ignored;
    socket.close(ignored);
    socket.async_connect(it->endpoint(), [&](const std::error_code& ec) {
      if (!ec) {
        std::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (!peer_ec) {
          reached = peer;
          return;
        }
        last_error = peer_ec.message();
      } else {
        last_error = ec.message();
      }
      try_next();
    });
  };
  resolver.async_resolve(host, std::to_string(config.port),
                         [&](const std::error_code& ec, asio::ip::tcp::resolver::results_type r) {
                           if (ec) {
                             last_error = ec.message();
                             return;
                           }
                           results = std::move(r);
                           try_next();
                         });
  io.run_for(timeout);
  std::error_code ignored;
  socket.close(ignored);
  if (reached) return *reached;
  if (!io.stopped()) {
    return fail(CoreError::connection("Cassandra endpoint timed out"));
  }
  if (resolved_none) return fail(CoreError::connection("could not resolve to any address"));
  return fail(CoreError::connection(last_error));
}

bool CassandraContact::accept_node(const std::string& host_id) {
  std::lock_guard lock(mutex_);
  if (!node_id_) node_id_ = host_id;
  return *node_id_ == host_id;
}

void CassandraContact::store(std::string node_id) {
  std::lock_guard lock(mutex_);
  node_id_ = std::move(node_id);
}

std::optional<std::string> CassandraContact::node_id() const {
  std::lock_guard lock(mutex_);
  return node_id_;
}

}  // namespace tavolk::cassandra
