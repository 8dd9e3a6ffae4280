// The Redis engine: the connector that the session registry keeps under EngineKind::Redis,
// for Redis, Valkey and Dragonfly servers. Sessions talk RESP over connections of the
// engine's own client: one shared connection for views and samples, one for the console.
//
// Thread safety: the connector holds only its options and may connect from several threads
// at once. A session's operations may be called from several threads at once; console runs
// of one session take turns in the order they arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::redis {

struct RedisOptions {
  // Opening a connection: TCP, TLS, authentication and database selection together.
  std::chrono::milliseconds connect_limit{10000};
  // Each reply on the shared connection (views, samples, probes).
  std::chrono::milliseconds reply_limit{15000};
  // Each reply on the console connection.
  std::chrono::milliseconds console_reply_limit{60000};
  // How long the memory and keys views may take: the first half for scanning, the rest for
  // measuring what the scan found.
  std::chrono::milliseconds view_limit{30000};
  // How many bytes of keys the memory and keys views keep from their SCANs in one load.
  std::uint64_t view_key_bytes = 64ull << 20;
  // Trust anchors for TLS: empty for the system store; tests hand in their CA.
  std::string ca_file;
};

class RedisConnector final : public EngineConnector {
 public:
  explicit RedisConnector(RedisOptions options = {});

  EngineKind kind() const override { return EngineKind::Redis; }

  // Opens the shared connection, names it, reads INFO for the flavour and probes the search
  // module and vector sets. InvalidInput for a configuration refused before any network
  // activity, Connection when the server cannot be reached or signed in to, Query when INFO
  // fails.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  RedisOptions options_;
};

}  // namespace tavolk::redis
