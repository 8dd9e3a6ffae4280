// The MySQL engine: the connector that the session registry keeps under EngineKind::Mysql
// (also for MariaDB and Percona Server), and through it the sessions it opens: eight views,
// the metric sample, and the console with Safe Mode and its cancel.
//
// Everything goes over libmariadb's non-blocking API with the waits on an Asio reactor, so
// each limit below holds to the moment whatever the server does.
//
// Thread safety: the connector holds only its settings and may connect from several threads
// at once. A session's operations may be called from several threads at once, as the engine
// contract allows; `cancel_console` reaches a running `run_console`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::mysql {

// Where TLS certificates of MySQL servers are checked against: the system store in
// production; tests hand in their own CA.
struct TrustStore {
  static constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";
  std::string ca_file = kSystemCaFile;
};

// The engine's time limits; tests shorten them.
struct MysqlLimits {
  // Connect, TLS check, sign-in and the pool's set-up statements of a new session, and of
  // every later pooled connection.
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds console_connect{10'000};
  // One console run: set-up, prepare, execution and the reading of every result.
  std::chrono::milliseconds console_run{120'000};
  std::chrono::milliseconds cancel_connect{5'000};
  // One view or metric sample, all its statements; a server that stops answering must not
  // hold a pooled connection for ever.
  std::chrono::milliseconds view{30'000};
};

class MysqlConnector final : public EngineConnector {
 public:
  explicit MysqlConnector(TrustStore trust = {}, MysqlLimits limits = {});

  EngineKind kind() const override { return EngineKind::Mysql; }

  // Opens the session's pool with its first connection (TLS checked against the configured
  // host when the configuration asks for it, also through a tunnel address), probes the
  // server's version, flavour and performance-schema access, and returns the session.
  // Connection when the server cannot be reached or signed in to within 10 seconds, Query
  // when the version probe fails.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  TrustStore trust_;
  MysqlLimits limits_;
};

}  // namespace tavolk::mysql
