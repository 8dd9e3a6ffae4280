// The SQL Server engine: SQL Server 2019 and newer over our own TDS 7.4 client, TLS always
// verified against the configured host (also through an SSH tunnel). Every view and console
// request opens a connection of its own under one of the session's two request permits and
// a 10-second deadline, and is stopped with a TDS Attention on its deadline or a cancel. The
// console runs one read-only query that the engine's own T-SQL checker accepted.
//
// Thread safety: the connector is stateless and may be used from any thread. A session's
// operations may be called from several threads at once (see core/engine.hpp);
// `cancel_console` never waits for the running request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::sqlserver {

// The engine's time limits. The defaults are the product's; tests pass smaller ones so that
// a ten-second deadline takes milliseconds.
struct SqlServerLimits {
  std::chrono::milliseconds connect{15000};   // open and capability probe together
  std::chrono::milliseconds open{10000};      // one connection's open and sign-in
  std::chrono::milliseconds request{10000};   // one request, its open included
  std::chrono::milliseconds attention{2000};  // wait for the Attention's acknowledgement
  std::chrono::milliseconds health{3000};     // one health sample's query
};

class SqlServerConnector final : public EngineConnector {
 public:
  explicit SqlServerConnector(SqlServerLimits limits = {}) : limits_(limits) {}

  EngineKind kind() const override { return EngineKind::Sqlserver; }
  // Validates the configuration, opens one connection and probes the server: its version
  // (2019 or newer), the login's grants and which monitoring views it may read. Fails with
  // the settings' error, the open's Connection error, Connection "This adapter requires
  // SQL Server 2019 or newer", or "SQL Server connection and capability checks exceeded 15
  // seconds".
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  SqlServerLimits limits_;
};

}  // namespace tavolk::sqlserver
