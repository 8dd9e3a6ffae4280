// The SQLite engine: opens a database file on the local machine, answers its views and
// metric samples from a read-only connection, and runs console input on a connection of
// its own that follows the connection's Safe Mode switch.
//
// The engine never creates a file and never reads a "file:" name as a URI; it uses neither
// the password nor the tunnel address handed to `connect`.
//
// Thread safety: the connector is stateless and may be used from any thread. A session's
// operations may be called from several threads at once (see core/engine.hpp); views and
// samples take turns on one connection, console runs queue in arrival order, and
// `cancel_console` never waits for the running statement.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::sqlite {

// The bounds of an SQLite session. The defaults are the product's; tests pass smaller ones
// so that a three-second wait takes milliseconds.
struct SqliteLimits {
  // How long a statement retries against a lock held by another process before it fails
  // with "database is locked".
  std::chrono::milliseconds busy_timeout{3000};
  // The most bytes of column names and cell texts one console run may hold, so that one
  // huge value or many wide rows cannot exhaust memory. Equal to the cap of the other
  // engines' results.
  std::size_t console_result_bytes = std::size_t{8} << 20;
  // How long the schema analysis spends on exact row counts before it leaves the remaining
  // tables without one; a count still running then is interrupted.
  std::chrono::milliseconds row_count_budget{2000};
  // How long the scan of object sizes may run before the sizes count as unknown, so that a
  // very large file cannot hold the view connection for long.
  std::chrono::milliseconds size_scan_budget{3000};
};

class SqliteConnector final : public EngineConnector {
 public:
  explicit SqliteConnector(SqliteLimits limits = {}) : limits_(limits) {}

  EngineKind kind() const override { return EngineKind::Sqlite; }
  // Opens the configuration's `path` (after home expansion) read-only and probes it. Fails
  // with InvalidInput "database file is required" for a blank path, Connection "Could not
  // open {path}: {reason}" when the file cannot be opened (a missing file is never
  // created), Connection "{path} is not a SQLite database: {reason}" when the probe fails,
  // or Query with SQLite's message.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  SqliteLimits limits_;
};

}  // namespace tavolk::sqlite
