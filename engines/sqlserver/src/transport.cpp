/*
 * Turns a saved connection into settings, opens a signed-in SQL Server session from them, and
 * reads a batch's single result set into a bounded Table. Opening runs connect, sign-in and
 * prelude under one deadline and reports an outcome that keeps timeouts and interrupts apart from
 * real failures. Reading sends the SQL, then pulls items in a loop: cells reach the consumer while
 * an item is being fetched, whereas metadata and row ends are handed to its take. ResultReader
 * relies on that order, since the column names set the width of each row and the row limit is
 * checked before any cell arrives.
 */
#include "transport.hpp"

#include <sys/stat.h>

#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/paths.hpp"

namespace tavolk::sqlserver {
namespace {

// Strips ASCII blanks from both ends. For "  db " first is 2 and last is 3, so two characters are
// kept; all-blank text returns early, because npos must not enter that subtraction.
std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

CoreError query_error(const TdsError& error) {
  return CoreError::query("SQL Server: " + error.text);
}

}  // namespace

Result<SqlServerSettings> sqlserver_client_settings(const ConnectionConfig& config,
                                                    std::optional<std::string> password,
                                                    std::optional<TunnelAddress> tunnel) {
  // Validation comes first so that an invalid config fails before the file system is touched.
  TAVOLK_CHECK(connection_validate(config));
  SqlServerSettings settings;
  settings.tds.host = trimmed(config.host);
  settings.port = config.port;
  settings.tds.database = config.database.value_or("");
  settings.tds.user = config.username.value_or("");
  settings.tds.password = password.value_or("");
  settings.tds.encryption =
      config.tls == TlsMode::Require ? EncryptionLevel::Required : EncryptionLevel::Off;
  // An empty path counts as no CA file. Only the file's size is looked at here, not its contents;
  // exactly 4 MiB (4194304 bytes) still passes.
  if (config.tls_ca_file && !config.tls_ca_file->empty()) {
    auto path = TAVOLK_TRY(user_path(*config.tls_ca_file));
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
      return fail(CoreError::connection("Cannot read the SQL Server CA certificate file"));
    if (static_cast<std::uint64_t>(status.st_size) > kMaxCaFileBytes)
      return fail(CoreError::invalid_input("CA certificate bundle exceeds 4 MiB"));
    settings.tds.trust.ca_file = path.string();
  }
  if (tunnel) {
    settings.dial_host = tunnel->host;
    settings.dial_port = tunnel->port;
    settings.endpoint = tunnel->host.find(':') != std::string::npos
                            ? "[" + tunnel->host + "]:" + std::to_string(tunnel->port)
                            : tunnel->host + ":" + std::to_string(tunnel->port);
  } else {
    settings.dial_host = config.host;
    settings.dial_port = config.port;
    settings.endpoint = config.host.find(':') != std::string::npos
                            ? "[" + config.host + "]:" + std::to_string(config.port)
                            : config.host + ":" + std::to_string(config.port);
  }
  // A bracketed IPv6 literal is dialled without its brackets.
  if (settings.dial_host.size() > 2 && settings.dial_host.front() == '[' &&
      settings.dial_host.back() == ']')
    settings.dial_host = settings.dial_host.substr(1, settings.dial_host.size() - 2);
  return settings;
}

OpenOutcome sqlserver_open_session(const SqlServerSettings& settings,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::function<void(const Connection&)>& on_socket) {
  OpenOutcome outcome;
  auto connection = std::make_shared<TdsConnection>();
  if (on_socket) on_socket(connection);
  connection->set_deadline(deadline);
  // Both helpers fill the captured outcome and return a copy of it. Neither sets
  // outcome.connection, so a caller finds a connection there only when kind is Opened.
  auto stopped = [&](TdsError::Kind kind) {
    outcome.kind = kind == TdsError::Kind::TimedOut ? OpenOutcome::Kind::TimedOut
                                                    : OpenOutcome::Kind::Interrupted;
    return outcome;
  };
  auto failed = [&](CoreError error) {
    outcome.kind = OpenOutcome::Kind::Failed;
    outcome.error = std::move(error);
    return outcome;
  };

  auto connected = connection->connect(settings.dial_host, settings.dial_port);
  if (!connected) {
    switch (connected.error()) {
      case TdsConnection::ConnectFailure::TimedOut: return stopped(TdsError::Kind::TimedOut);
      case TdsConnection::ConnectFailure::Interrupted: return stopped(TdsError::Kind::Interrupted);
      case TdsConnection::ConnectFailure::NoDelay:
        return failed(CoreError::connection("Cannot configure the SQL Server socket"));
      case TdsConnection::ConnectFailure::Unreachable:
        return failed(CoreError::connection("Cannot reach SQL Server at the configured endpoint"));
    }
  }
  auto signed_in = connection->sign_in(settings.tds);
  if (!signed_in) {
    const auto& error = signed_in.error();
    if (error.kind == TdsError::Kind::TimedOut || error.kind == TdsError::Kind::Interrupted)
      return stopped(error.kind);
    return failed(
        CoreError::connection("SQL Server sign-in or verified TLS failed: " + error.text));
  }
  // The drain runs only if the send succeeded, and its result replaces the send's, so the one
  // check below covers both. The prelude's reply must be consumed before the connection can carry
  // another batch.
  auto prelude = connection->send_batch(kSessionPrelude);
  if (prelude) prelude = connection->drain();
  if (!prelude) {
    const auto& error = prelude.error();
    if (error.kind == TdsError::Kind::TimedOut || error.kind == TdsError::Kind::Interrupted)
      return stopped(error.kind);
    return failed(query_error(error));
  }
  // The deadline belonged to the opening alone; left in place, it would cut off later requests on
  // this connection.
  connection->clear_deadline();
  outcome.kind = OpenOutcome::Kind::Opened;
  outcome.connection = std::move(connection);
  return outcome;
}

// The limit becomes one absolute deadline shared by all the opening steps. Dereferencing the error
// is valid because every Failed outcome is built together with one; timeouts and interrupts carry
// none and share the text at the end.
Result<Connection> sqlserver_connect_transport(const SqlServerSettings& settings,
                                               std::chrono::steady_clock::duration limit) {
  auto outcome = sqlserver_open_session(settings, std::chrono::steady_clock::now() + limit);
  switch (outcome.kind) {
    case OpenOutcome::Kind::Opened: return std::move(outcome.connection);
    case OpenOutcome::Kind::Failed: return fail(std::move(*outcome.error));
    case OpenOutcome::Kind::TimedOut:
    case OpenOutcome::Kind::Interrupted: break;
  }
  return fail(CoreError::connection("SQL Server connection exceeded 10 seconds"));
}

// The index counts from 0, so a batch's second result set arrives as 1 and is refused. A result of
// 128 columns passes and one of 129 fails.
Result<void> sqlserver_check_metadata(const ResultMetadata& metadata) {
  if (metadata.index != 0)
    return fail(CoreError::query("Multiple SQL Server result sets are unavailable"));
  if (metadata.columns.size() > kMaxColumns)
    return fail(CoreError::query("SQL Server result exceeds 128 columns"));
  return {};
}

Result<void> ResultReader::take(const ResultItem& item) {
  if (const auto* metadata = std::get_if<ResultMetadata>(&item)) {
    TAVOLK_CHECK(sqlserver_check_metadata(*metadata));
    table_.columns.clear();
    for (const auto& column : metadata->columns) table_.columns.push_back(column.name);
    // The same budget_ serves the column names and every kept row, so the limit applies to the
    // whole result and not to each row.
    if (!sqlserver_columns_json_size(budget_, table_.columns))
      return fail(CoreError::query(std::string(kJsonBudgetText)));
    return {};
  }
  if (std::holds_alternative<ResultRow>(item)) {
    // Skipped rows leave before the size check, so rows past the limit cannot fail the read on
    // size.
    if (skip_row_) return {};
    if (!sqlserver_row_json_size(budget_, cells_))
      return fail(CoreError::query(std::string(kJsonBudgetText)));
    table_.rows.push_back(std::move(cells_));
    // A moved-from vector has unspecified contents, so it is emptied explicitly before reuse.
    cells_.clear();
  }
  return {};
}

// With a limit of 2, the third row finds two rows stored, is skipped and marks the table
// truncated. A result of exactly two rows stays unmarked, since no further row begins.
void ResultReader::begin_row() {
  skip_row_ = table_.rows.size() >= row_limit_;
  if (skip_row_) table_.truncated = true;
  cells_.clear();
  cells_.reserve(table_.columns.size());
}

void ResultReader::cell(std::optional<std::string_view> text) {
  // Cells beyond the column count are dropped, so a stored row is never wider than the header.
  if (skip_row_ || cells_.size() >= table_.columns.size()) return;
  // The text is copied because the view does not own its bytes. A missing value stays nullopt,
  // distinct from an empty string.
  if (text)
    cells_.emplace_back(std::in_place, *text);
  else
    cells_.emplace_back(std::nullopt);
}

// Counts only the rows kept, not those skipped past the limit. The table is moved out, so the
// reader is spent afterwards.
Table ResultReader::finish() && {
  table_.row_count = table_.rows.size();
  return std::move(table_);
}

ReadStatus sqlserver_read_into(TdsConnection& connection, std::string_view sql,
                               ResultConsumer& consumer) {
  ReadStatus status;
  auto stopped_or_failed = [&](const TdsError& error) {
    // A timeout or interrupt is reported as stopped with no error text, and the connection is not
    // closed here, unlike after a refusal by the consumer.
    if (error.kind == TdsError::Kind::TimedOut || error.kind == TdsError::Kind::Interrupted)
      status.stopped = error.kind;
    else
      status.error = query_error(error);
    return status;
  };
  if (auto sent = connection.send_batch(sql); !sent) return stopped_or_failed(sent.error());
  for (;;) {
    auto item = connection.next_item(consumer);
    if (!item) return stopped_or_failed(item.error());
    if (std::holds_alternative<EndOfStream>(*item)) break;
    if (auto taken = consumer.take(*item); !taken) {
      // The rest of the reply is left unread, so nothing may run on this connection again.
      connection.close();
      status.error = std::move(taken).error();
      return status;
    }
  }
  return status;
}

ReadOutcome sqlserver_read_result(TdsConnection& connection, std::string_view sql,
                                  std::size_t row_limit) {
  ResultReader reader(row_limit);
  ReadStatus status = sqlserver_read_into(connection, sql, reader);
  ReadOutcome outcome;
  outcome.error = std::move(status.error);
  outcome.stopped = status.stopped;
  // Rows read before a failure or stop are discarded: the table is set only when the whole reply
  // was read.
  if (!outcome.error && !outcome.stopped) outcome.table = std::move(reader).finish();
  return outcome;
}

}  // namespace tavolk::sqlserver
