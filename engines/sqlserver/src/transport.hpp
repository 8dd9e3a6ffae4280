// Turning a saved connection into client settings, opening one signed-in TDS session from
// them (connect, sign-in, session prelude) within its time limit, and reading the one
// result set of a request into a Table under the column, row and JSON-size limits.
//
// Thread safety: settings are immutable values; a connection belongs to one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"
#include "tds_client.hpp"
#include "values.hpp"

namespace tavolk::sqlserver {

// A CA file above this size is refused before any connection is made.
inline constexpr std::uint64_t kMaxCaFileBytes = 4 * 1024 * 1024;
// The JSON of one result may take this many bytes (8 MiB less room for the object around it).
inline constexpr std::uint64_t kResultJsonBudget = 8 * 1024 * 1024 - 4096;
inline constexpr std::size_t kMaxColumns = 128;

inline constexpr std::string_view kSessionPrelude =
    "SET NOCOUNT ON; SET LOCK_TIMEOUT 3000; SET DEADLOCK_PRIORITY LOW; SET TEXTSIZE 65536; SET "
    "ROWCOUNT 1001; SET QUERY_GOVERNOR_COST_LIMIT 10;";

struct SqlServerSettings {
  std::string endpoint;  // "host:port", "[::1]:port", or the tunnel's address
  std::string dial_host;
  std::uint16_t dial_port = 0;
  TdsConfig tds;  // host = the configured host: the certificate's name, also behind a tunnel
  std::uint16_t port = 0;
};

// Validates `config` and derives the settings; no network work, one look at the CA file.
Result<SqlServerSettings> sqlserver_client_settings(const ConnectionConfig& config,
                                                    std::optional<std::string> password,
                                                    std::optional<TunnelAddress> tunnel);

// An open, signed-in connection whose prelude has run.
using Connection = std::shared_ptr<TdsConnection>;

// Connects, signs in and runs the prelude; stops at `deadline`. A deadline that passes
// gives TdsError TimedOut to the caller through `timed_out`; an interrupt gives
// `interrupted`.
struct OpenOutcome {
  enum class Kind : std::uint8_t { Opened, Failed, TimedOut, Interrupted };
  Kind kind = Kind::Failed;
  Connection connection;
  std::optional<CoreError> error;
};
// `on_socket` receives the connection as soon as it exists, so a canceller can interrupt it.
OpenOutcome sqlserver_open_session(const SqlServerSettings& settings,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::function<void(const Connection&)>& on_socket = {});

// The open under the limit `limit` (10 s in the engine): "SQL Server connection exceeded
// 10 seconds" when it passes.
Result<Connection> sqlserver_connect_transport(const SqlServerSettings& settings,
                                               std::chrono::steady_clock::duration limit);

// The failures of reading a result set under the engine's limits.
inline constexpr std::string_view kJsonBudgetText =
    "SQL Server JSON result exceeds 8 MiB; select fewer or smaller values";
// Only the first result set of a batch, of at most kMaxColumns columns, is read.
Result<void> sqlserver_check_metadata(const ResultMetadata& metadata);

// What a batch's one result set is read into: its metadata and the end of each row through
// `take`, each row's cells (decoded from the bytes as they arrive) through the RowSink. An
// error from `take` ends the read.
class ResultConsumer : public RowSink {
 public:
  virtual Result<void> take(const ResultItem& item) = 0;
};

// Sends `sql` as one batch and reads its result stream into `consumer`. The caller sets
// the connection's deadline. Fails with Query texts; a TdsError of kind
// TimedOut/Interrupted comes back as `stopped` so the caller can send an Attention.
struct ReadStatus {
  std::optional<CoreError> error;
  std::optional<TdsError::Kind> stopped;  // TimedOut or Interrupted
};
ReadStatus sqlserver_read_into(TdsConnection& connection, std::string_view sql,
                               ResultConsumer& consumer);

// The same read into a Table under the column, row and JSON-size limits.
struct ReadOutcome {
  std::optional<Table> table;
  std::optional<CoreError> error;
  std::optional<TdsError::Kind> stopped;  // TimedOut or Interrupted
};
ReadOutcome sqlserver_read_result(TdsConnection& connection, std::string_view sql,
                                  std::size_t row_limit);

// The reader's handling of one item stream into a Table, apart from the network: for tests
// and for the reader itself.
class ResultReader final : public ResultConsumer {
 public:
  explicit ResultReader(std::size_t row_limit) : row_limit_(row_limit) {}
  Result<void> take(const ResultItem& item) override;
  void begin_row() override;
  void cell(std::optional<std::string_view> text) override;
  Table finish() &&;

 private:
  std::size_t row_limit_;
  Table table_;
  JsonBudget budget_{kResultJsonBudget};
  bool skip_row_ = false;                          // past the row limit
  std::vector<std::optional<std::string>> cells_;  // of the row being read
};

}  // namespace tavolk::sqlserver
