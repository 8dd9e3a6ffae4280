// The contact: where the engine's one connection goes and what it trusts there.
// - `cassandra_tls_config`: the TLS client context for `tls` require: the chosen CA file's
//   certificates, else the system trust store (SSL_CERT_FILE / SSL_CERT_DIR when set); the
//   server's certificate is checked against the configured host (SNI for a name; an IP
//   host must be an IP address of the certificate), also through an SSH tunnel.
// - `cassandra_endpoint`: the contact address: the tunnel's, or the first address of the
//   configured host that accepts a TCP connection within 8 seconds.
// - `CassandraContact`: the contact address and the host ID of the node behind it, which
//   every reopened connection must still reach.
//
// Thread safety: functions are reentrant; CassandraContact is safe to share.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/tls.hpp"

namespace tavolk::cassandra {

// CA file limit: a bundle of a few hundred roots fits well inside it.
inline constexpr std::uint64_t kMaxCaFileBytes = 1024 * 1024;
// The endpoint check's own limit.
inline constexpr std::chrono::milliseconds kEndpointTimeout{8000};

struct TlsConfig {
  tls::ClientContext context;
  std::string host;  // the configured host, trimmed: what the certificate must name
};

// Fails with InvalidInput: "Choose a PEM CA certificate file", "CA certificate bundle
// exceeds 1 MiB", "Could not read the CA certificate file: ..." (also for a certificate
// section that does not decode), "No trusted CA certificates were found", "Invalid
// Cassandra TLS hostname", or the TLS library's text.
Result<TlsConfig> cassandra_tls_config(const ConnectionConfig& config);

// The tunnel's address when given; else the peer address of the first TCP connection that
// the trimmed host and port accept, the socket closed at once. Fails with Connection:
// "Cassandra endpoint timed out", "could not resolve to any address", or the last error.
Result<asio::ip::tcp::endpoint> cassandra_endpoint(
    const ConnectionConfig& config, const std::optional<TunnelAddress>& tunnel,
    std::chrono::milliseconds timeout = kEndpointTimeout);

class CassandraContact {
 public:
  explicit CassandraContact(asio::ip::tcp::endpoint address) : address_(address) {}
  const asio::ip::tcp::endpoint& address() const { return address_; }
  // Every node address the cluster names becomes the contact address.
  asio::ip::tcp::endpoint translate(const asio::ip::tcp::endpoint&) const { return address_; }
  // Accepts a node exactly when its host ID (lower-case canonical text) is the contact
  // node's; the first node asked about becomes the contact node while none is known.
  bool accept_node(const std::string& host_id);
  void store(std::string node_id);
  std::optional<std::string> node_id() const;

 private:
  const asio::ip::tcp::endpoint address_;
  mutable std::mutex mutex_;  // the contact lock: one compare or one replacement
  std::optional<std::string> node_id_;
};

}  // namespace tavolk::cassandra
