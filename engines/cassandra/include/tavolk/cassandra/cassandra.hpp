// The Cassandra engine: one CQL native protocol v4 connection (our own client) to one
// contact node, directly or through the SSH tunnel's local address; every server is shown
// as "Apache Cassandra" (Scylla included). The probe at connect decides which system tables
// the views read; the console runs one checked SELECT at a time. Nothing is ever written.
//
// Thread safety: the connector is stateless and may be used from any thread. A session's
// operations may be called from several threads at once: its statements share the one
// connection, each on its own stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::cassandra {

class CassandraConnector final : public EngineConnector {
 public:
  EngineKind kind() const override { return EngineKind::Cassandra; }
  // Validates the configuration, then opens within 20 seconds. Fails with the validation
  // error, InvalidInput ("A Cassandra password requires a username", the TLS set-up's
  // texts), or Connection ("Cassandra connection exceeded 20 seconds", "Cassandra endpoint
  // timed out", "Cassandra did not report its node ID", the server's or system's text).
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;
};

}  // namespace tavolk::cassandra
