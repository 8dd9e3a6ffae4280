// The MongoDB engine: the connector that the session registry keeps under
// EngineKind::Mongodb, and through it the sessions it opens (overview, collections with
// storage statistics, documents, indexes, operations, the metric sample and a read-only
// console of find, aggregate, count and explain). Everything goes over libmongoc 1.23 with
// a pool of at most four connections per session; the engine never writes to the server.
//
// Thread safety: the connector is stateless and may connect from several threads at once. A
// session's operations may be called from several threads at once, as the engine contract
// allows; `cancel_console` reaches a running `run_console`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::mongodb {

// The engine's time limits. The defaults are the product's; tests shorten them so that a
// 15-second limit takes milliseconds.
struct MongoLimits {
  std::chrono::milliseconds connect{10000};         // the probe at connect
  std::chrono::milliseconds sample{10000};          // one metric sample
  std::chrono::milliseconds view{15000};            // one view, all its commands
  std::chrono::milliseconds storage_budget{8000};   // collection listing plus statistics
  std::chrono::milliseconds console{15000};         // one console request
  std::chrono::milliseconds driver_timeout{10000};  // the driver's connect and selection
};

class MongoConnector final : public EngineConnector {
 public:
  explicit MongoConnector(MongoLimits limits = {});

  EngineKind kind() const override { return EngineKind::Mongodb; }

  // Validates the configuration, builds the driver's client pool (TLS through a tunnel is
  // refused) and probes the server within 10 seconds. Fails with InvalidInput for a broken
  // configuration, Connection when the client cannot be built or the probe does not finish
  // in time, and Query when the first probe command fails (authentication, network).
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  MongoLimits limits_;
};

}  // namespace tavolk::mongodb
