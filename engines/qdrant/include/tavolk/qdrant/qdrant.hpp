// The Qdrant engine: the connector that the session registry keeps under EngineKind::Qdrant,
// and through it the sessions it opens (overview, collections, vector configuration, payload
// indexes, points, cluster status, a latency probe as the metric sample and a read-only
// console of point queries, scrolls, counts and retrievals). Everything goes over Qdrant's
// REST interface through core's HTTP client; the engine never writes to the server.
//
// Thread safety: the connector is stateless and may connect from several threads at once. A
// session's operations may be called from several threads at once, as the engine contract
// allows; `cancel_console` reaches a running `run_console`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::qdrant {

// The engine's limits. The defaults are the product's; tests shorten the times so that a
// 15-second limit takes milliseconds.
struct QdrantLimits {
  std::chrono::milliseconds connect_timeout{5000};   // TCP and TLS set-up of one request
  std::chrono::milliseconds request_timeout{10000};  // one whole request, body included
  std::chrono::milliseconds probe{15000};            // all the checks of a connect
  std::chrono::milliseconds view{15000};             // one view, all its requests
  // One response body; a bigger one would only be refused later by the interface's grid.
  std::uint64_t max_body_bytes = 8u << 20;
};

class QdrantConnector final : public EngineConnector {
 public:
  explicit QdrantConnector(QdrantLimits limits = {});

  EngineKind kind() const override { return EngineKind::Qdrant; }

  // Validates the configuration and the collection scope, builds the HTTP client and runs
  // the capability checks (root document, version 1.10 or newer, collection access, cluster
  // endpoint) within 15 seconds. Fails with InvalidInput for a broken configuration,
  // Connection for an endpoint that is not a usable Qdrant server or a probe out of time,
  // and Query for a failed request.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  QdrantLimits limits_;
};

}  // namespace tavolk::qdrant
