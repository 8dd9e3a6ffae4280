// The OpenSearch engine: one OpenSearch cluster (version 3 or newer) over its REST
// interface, through core's HTTP client, directly or through the SSH tunnel's local port.
// It only reads: views over cluster health, indices, mappings, documents, shards, nodes and
// the account's visible roles, a latency probe as its metric sample, and a console that
// sends one checked, bounded search at a time. The connection's `database` field, when set,
// scopes every view and search to that one index or alias.
//
// Thread safety: the connector is stateless and may be used from any thread. A session's
// operations may run on several threads at once; only console searches take turns (a
// second one is refused, not queued), and `cancel_console` may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::opensearch {

class OpenSearchConnector final : public EngineConnector {
 public:
  EngineKind kind() const override { return EngineKind::Opensearch; }
  // Validates the configuration, builds the HTTP client and probes the root document.
  // Fails with InvalidInput for a configuration the client refuses, Query for a failed
  // probe, Connection for a server that is not OpenSearch 3 or newer.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;
};

}  // namespace tavolk::opensearch
