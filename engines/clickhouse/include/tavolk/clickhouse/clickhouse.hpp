// The ClickHouse engine: reaches the server only through its HTTP interface (core's HTTP
// client), probes once which system tables the account may read, answers the views and
// the metric sample from them, and runs one read statement at a time in a console whose
// input passes our own read-only checker before anything is sent. Every statement carries
// the server-side readonly setting and result limits as well.
//
// Thread safety: the connector is stateless and may be used from any thread. A session's
// operations may be called from several threads at once (see core/engine.hpp); only the
// console is exclusive: a second console request while one runs is refused at once, and
// `cancel_console` never waits for the running statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/engine.hpp"

namespace tavolk::clickhouse {

// The bounds of a ClickHouse session. The defaults are the product's; tests pass smaller
// ones so that a fifteen-second limit takes milliseconds.
struct ClickHouseLimits {
  std::chrono::milliseconds connect_timeout{10'000};   // per request: reaching the server
  std::chrono::milliseconds request_timeout{15'000};   // per request: connect to last byte
  std::chrono::milliseconds probe_timeout{15'000};     // the whole connect probe
  std::chrono::milliseconds overview_timeout{15'000};  // the whole overview
  // A console run's look-up of what its statement's names reach, before it is sent.
  std::chrono::milliseconds lookup_timeout{15'000};
};

class ClickHouseConnector final : public EngineConnector {
 public:
  explicit ClickHouseConnector(ClickHouseLimits limits = {}) : limits_(limits) {}

  EngineKind kind() const override { return EngineKind::Clickhouse; }
  // Validates the configuration, builds the HTTP client (no network), then probes the
  // server's version and readable system tables within the probe limit. Fails with
  // InvalidInput for the configuration, Connection for transport failures and the probe
  // limit, Query for the server's own refusals (a wrong password, for instance).
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  ClickHouseLimits limits_;
};

// The console's read-only checker, the part that reads nothing but its arguments: the
// statement text to send (SELECT and WITH wrapped under a 1001-row limit), or InvalidInput
// with the reason it was refused. `table_functions` are the names the server lists in
// system.table_functions, or nullopt when they could not be read: a call of any of them that
// is not a local read-only one is refused wherever it stands, and without them every call of
// a name that could be one. What the statement's names reach (tables and databases whose
// engine reaches outside the server, and views of them) the console looks up in the
// server's catalogue for each run, after this check and before the statement is sent.
Result<std::string> safe_mode_check(std::string_view input,
                                    const std::optional<std::vector<std::string>>& table_functions);

}  // namespace tavolk::clickhouse
