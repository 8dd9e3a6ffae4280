#include "tavolk/sqlserver/sqlserver.hpp"

#include "read_only_check.hpp"
#include "session.hpp"

namespace tavolk::sqlserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kIdentityQuery =
    "SELECT CONVERT(nvarchar(128),SERVERPROPERTY('ProductVersion')) AS "
    "version,CONVERT(nvarchar(128),SERVERPROPERTY('Edition')) AS edition,DB_NAME() AS "
    "database_name,USER_NAME() AS user_name,CONVERT(nvarchar(128),SERVERPROPERTY('ServerName')) "
    "AS server_name";

// The console shows at most this many rows of its result.
constexpr std::size_t kConsoleRowLimit = 1000;

// SQL Server 2019 is major version 15.
constexpr std::uint32_t kMinimumMajorVersion = 15;

// Reads the major version: the text up to the first '.', with at most one leading '+'.
std::optional<std::uint32_t> major_version(std::string_view version) {
  std::string_view digits = version.substr(0, version.find('.'));
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The one result set of the console or of a table view written straight into its answer as
// the rows arrive: no table, no value per cell. The budget is the one the tables have always had:
// names and cells as the writer charges them, and the brackets of the column list and of each row.
class ConsoleRows final : public ResultConsumer {
 public:
  ConsoleRows(ConsoleAnswerWriter& answer, std::size_t row_limit)
      : answer_(answer), row_limit_(row_limit) {}

  bool truncated() const { return truncated_; }

  Result<void> take(const ResultItem& item) override {
    if (const auto* metadata = std::get_if<ResultMetadata>(&item)) {
      TAVOLK_CHECK(sqlserver_check_metadata(*metadata));
      answer_.begin_statement();
      bool fits = true;
      for (const auto& column : metadata->columns) {
        if (!answer_.column(column.name)) {
          fits = false;
          break;
        }
      }
      if (!fits || !answer_.charge(brackets(metadata->columns.size())))
        return fail(CoreError::query(std::string(kJsonBudgetText)));
      return {};
    }
    if (std::holds_alternative<ResultRow>(item) && !skip_row_) {
      // A row is judged whole, once all its cells were decoded, as the tables judge it.
      if (over_ || !answer_.charge(brackets(width_)))
        return fail(CoreError::query(std::string(kJsonBudgetText)));
      answer_.end_row();
    }
    return {};
  }

  void begin_row() override {
    skip_row_ = answer_.rows() >= row_limit_;
    if (skip_row_) {
      truncated_ = true;
      return;
    }
    answer_.begin_row();
    width_ = 0;
    over_ = false;
  }

  void cell(std::optional<std::string_view> text) override {
    if (skip_row_ || over_) return;
    ++width_;
    if (text)
      over_ = answer_.cell(*text) == json::QuotedWithin::OverBudget;
    else
      over_ = !answer_.null_cell();
  }

 private:
  // What a list's brackets cost beyond the commas the writer charges with each item.
  static std::size_t brackets(std::size_t items) { return items == 0 ? 2 : 1; }

  ConsoleAnswerWriter& answer_;
  const std::size_t row_limit_;
  bool truncated_ = false;
  bool skip_row_ = false;  // the row being read is past the limit
  bool over_ = false;      // the row being read did not fit the budget
  std::size_t width_ = 0;  // cells of the row being read
};

}  // namespace

void CancelSignal::fire() {
  std::lock_guard lock(mutex_);
  fired_ = true;
  if (target_) target_->interrupt();
}

void CancelSignal::attach(const Connection& connection) {
  std::lock_guard lock(mutex_);
  target_ = connection;
  if (fired_) connection->interrupt();
}

void CancelSignal::detach() {
  std::lock_guard lock(mutex_);
  target_.reset();
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

// A probe's reply that would pass the connect's memory budget ends the connect; the probe's
// connection, read part-way, closes as it goes.
Result<std::unique_ptr<EngineSession>> SqlServerConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) try {
  auto settings = TAVOLK_TRY(sqlserver_client_settings(config, std::move(password), tunnel));
  const auto start = Clock::now();
  const auto overall = start + limits_.connect;
  const auto exceeded = [] {
    return CoreError::connection("SQL Server connection and capability checks exceeded 15 seconds");
  };

  // 1. Open, under the open's own limit (and never past the overall one). A connection whose
  // last reply did not end is not used again: the next probe opens another the same way.
  auto open = [&]() -> Result<Connection> {
    auto outcome = sqlserver_open_session(settings, std::min(Clock::now() + limits_.open, overall));
    if (outcome.kind == OpenOutcome::Kind::Failed) return fail(std::move(*outcome.error));
    if (outcome.kind != OpenOutcome::Kind::Opened) {
      if (Clock::now() >= overall) return fail(exceeded());
      return fail(CoreError::connection("SQL Server connection exceeded 10 seconds"));
    }
    outcome.connection->set_deadline(overall);
    return std::move(outcome.connection);
  };
  Connection connection = TAVOLK_TRY(open());
  auto fetch = [&](std::string_view sql, std::size_t limit) -> Result<Table> {
    auto read = sqlserver_read_result(*connection, sql, limit);
    if (read.stopped) return fail(exceeded());
    if (read.error) return fail(std::move(*read.error));
    return std::move(*read.table);
  };

  // 2-4. Identity and version.
  Table identity = TAVOLK_TRY(fetch(kIdentityQuery, 1));
  auto version = sqlserver_first_text(identity, "version");
  if (!version) return fail(CoreError::connection("SQL Server did not report its version"));
  auto major = major_version(*version);
  if (!major || *major < kMinimumMajorVersion)
    return fail(CoreError::connection("This adapter requires SQL Server 2019 or newer"));

  // 5-7. Grants.
  connection->wire_bytes()->store(0);
  Table grants = TAVOLK_TRY(fetch(kGrantQuery, 1));
  const bool monitoring = sqlserver_first_integer(grants, "view_server_state") == 1 ||
                          sqlserver_first_integer(grants, "view_server_performance_state") == 1;

  // 8. What the monitoring grants really open. A probe's error is read at once, whatever
  // follows it; the rest of that reply may never come, so its connection is closed rather
  // than drained.
  bool locks = false;
  bool query_stats = false;
  if (monitoring) {
    auto readable = [&](std::string_view sql) -> Result<bool> {
      if (!connection) connection = TAVOLK_TRY(open());
      auto read = sqlserver_read_result(*connection, sql, 0);
      if (read.stopped) return fail(exceeded());
      if (!connection->reply_ended()) {
        connection->close();
        connection.reset();
      }
      return !read.error.has_value();
    };
    locks = TAVOLK_TRY(readable("SELECT TOP (0) request_session_id FROM sys.dm_tran_locks"));
    query_stats =
        TAVOLK_TRY(readable("SELECT TOP (0) total_elapsed_time FROM sys.dm_exec_query_stats"));
  }
  // Without a usable connection left, the health sampler opens its own at its first sample.
  if (connection) connection->clear_deadline();

  ServerInfo server{EngineKind::Sqlserver, "Microsoft SQL Server", std::string(*version)};
  return std::unique_ptr<EngineSession>(std::make_unique<SqlServerSession>(
      std::move(server), std::move(settings), std::move(identity), std::move(connection),
      monitoring, locks, query_stats, limits_));
} catch (const BudgetExceeded& refused) {
  RequestBudget::Soft soft;
  return fail(
      CoreError::connection("SQL Server's answers to the connection checks are too large: " +
                            std::string(refused.what())));
}

SqlServerSession::SqlServerSession(ServerInfo server, SqlServerSettings settings, Table info,
                                   Connection probe, bool monitoring, bool locks, bool query_stats,
                                   SqlServerLimits limits)
    : server_(std::move(server)),
      settings_(std::move(settings)),
      info_(std::move(info)),
      limits_(limits),
      probe_(std::move(probe)),
      monitoring_(monitoring),
      locks_(locks),
      query_stats_(query_stats) {}

std::vector<ViewDescriptor> SqlServerSession::views() const {
  std::vector<ViewDescriptor> list = {view_descriptor("overview", "Overview"),
                                      view_descriptor("sessions", "Sessions")};
  if (locks_) list.push_back(view_descriptor("locks", "Locks"));
  if (query_stats_) list.push_back(view_descriptor("queries", "Query performance"));
  for (auto [id, title] : {std::pair<const char*, const char*>{"tables", "Tables"},
                           {"columns", "Columns"},
                           {"indexes", "Indexes"},
                           {"access", "Access & limits"},
                           {"console", "SQL console"}})
    list.push_back(view_descriptor(id, title));
  return list;
}

Result<Table> SqlServerSession::request(const std::shared_ptr<CancelSignal>& cancel,
                                        std::string_view sql, std::size_t row_limit) {
  ResultReader reader(row_limit);
  TAVOLK_CHECK(request(cancel, sql, reader));
  return std::move(reader).finish();
}

std::string sqlserver_over_budget_text(std::string_view refusal) {
  return "SQL Server result is too large: " + std::string(refusal) +
         "; select fewer or smaller values";
}

Result<void> SqlServerSession::request(const std::shared_ptr<CancelSignal>& cancel,
                                       std::string_view sql, ResultConsumer& consumer) {
  // The request's connection, closed when its memory runs out part-way through a reply: the
  // rest of that reply is never read.
  Connection open;
  try {
    return request_on(open, cancel, sql, consumer);
  } catch (const BudgetExceeded& refused) {
    RequestBudget::Soft soft;
    if (cancel) cancel->detach();
    if (open) open->close();
    return fail(CoreError::query(sqlserver_over_budget_text(refused.what())));
  }
}

Result<void> SqlServerSession::request_on(Connection& open,
                                          const std::shared_ptr<CancelSignal>& cancel,
                                          std::string_view sql, ResultConsumer& consumer) {
  // 1. A permit, without waiting.
  int permits = request_permits_.load();
  do {
    if (permits <= 0)
      return fail(CoreError::query(
          "SQL Server already has two requests in flight; retry after one finishes"));
  } while (!request_permits_.compare_exchange_weak(permits, permits - 1));
  struct PermitBack {
    std::atomic<int>& permits;
    ~PermitBack() { permits.fetch_add(1); }
  } permit_back{request_permits_};

  // 2. The deadline counts from here, the open included.
  const auto deadline = Clock::now() + limits_.request;

  // 3. The open, which a cancel abandons.
  auto outcome = sqlserver_open_session(settings_, Clock::now() + limits_.open,
                                        [&](const Connection& connection) {
                                          open = connection;
                                          if (cancel) cancel->attach(connection);
                                        });
  switch (outcome.kind) {
    case OpenOutcome::Kind::Opened: break;
    case OpenOutcome::Kind::Failed: return fail(std::move(*outcome.error));
    case OpenOutcome::Kind::Interrupted:
      return fail(CoreError::query("SQL Server query cancelled before sign-in completed"));
    case OpenOutcome::Kind::TimedOut:
      if (cancel && cancel->fired())
        return fail(CoreError::query("SQL Server query cancelled before sign-in completed"));
      return fail(CoreError::connection("SQL Server connection exceeded 10 seconds"));
  }
  Connection connection = std::move(outcome.connection);

  // 4-5. The read, raced against the deadline and the cancel.
  connection->set_deadline(deadline);
  auto read = sqlserver_read_into(*connection, sql, consumer);
  if (!read.stopped) {
    connection->close();
    if (read.error) return fail(std::move(*read.error));
    return {};
  }
  const std::string reason = *read.stopped == TdsError::Kind::Interrupted
                                 ? "cancelled"
                                 : "exceeded its 10-second request deadline";

  // 6. Stop the server's work, once, waiting a bounded time for its word.
  if (cancel) cancel->detach();
  connection->clear_interrupt();
  connection->set_deadline(Clock::now() + limits_.attention);
  std::string sentence;
  auto sent = connection->send_attention();
  auto acknowledged = sent ? connection->await_attention_ack() : std::move(sent);
  if (acknowledged) {
    sentence = "The server acknowledged cancellation.";
  } else if (acknowledged.error().kind == TdsError::Kind::TimedOut ||
             acknowledged.error().kind == TdsError::Kind::Interrupted) {
    sentence =
        "Cancellation was not acknowledged within two seconds; ask the administrator to check "
        "remaining server work.";
  } else {
    sentence = "Cancellation acknowledgement failed: " + acknowledged.error().text +
               ". Ask the administrator to check remaining server work.";
  }
  // 7. Never reused, acknowledged or not.
  connection->close();
  return fail(CoreError::query("SQL Server query " + reason + ". " + sentence +
                               " The connection was closed."));
}

Result<SeriesSample> SqlServerSession::load_series() {
  std::lock_guard lock(probe_mutex_);
  if (!probe_) probe_ = TAVOLK_TRY(sqlserver_connect_transport(settings_, limits_.open));
  probe_->wire_bytes()->store(0);
  const auto start = Clock::now();
  probe_->set_deadline(start + limits_.health);
  ReadOutcome read;
  try {
    read = sqlserver_read_result(*probe_, "SELECT 1 AS alive", 1);
  } catch (const BudgetExceeded&) {
    // Called within a request's budget, a reply read part-way must not meet the next sample.
    read.table.reset();
  }
  if (!read.table) {
    probe_->close();
    probe_.reset();
    return fail(CoreError::query("SQL Server health probe failed; the next sample will reconnect"));
  }
  probe_->clear_deadline();
  const double latency = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  SeriesSample sample;
  sample.gauges.emplace_back("probe.latency_ms", latency);
  return sample;
}

Result<json::Value> SqlServerSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

Result<ConsoleAnswer> SqlServerSession::run_console_answer(const std::string& input) {
  // The check comes first, so a refused text never touches the gate.
  std::string accepted = TAVOLK_TRY(sqlserver_check_read_only(input));
  bool expected = false;
  if (!console_busy_.compare_exchange_strong(expected, true))
    return fail(CoreError::query("A SQL Server query is already running"));
  struct GateBack {
    std::atomic<bool>& busy;
    ~GateBack() { busy.store(false); }
  } gate_back{console_busy_};

  auto cancel = std::make_shared<CancelSignal>();
  {
    std::lock_guard lock(console_mutex_);
    console_cancel_ = cancel;
  }
  const auto start = Clock::now();
  ConsoleAnswerWriter answer(kResultJsonBudget);
  ConsoleRows rows(answer, kConsoleRowLimit);
  auto read = request(cancel, accepted, rows);
  {
    std::lock_guard lock(console_mutex_);
    if (console_cancel_ == cancel) console_cancel_.reset();
  }
  if (!read) return fail(std::move(read).error());

  answer.end_statement(
      answer.rows(), rows.truncated(),
      ConsoleStatementForm{ConsoleCountPlace::AfterRows, "SELECT", std::uint64_t{0}});
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return answer.finish(std::nullopt, true, elapsed);
}

Result<std::string> SqlServerSession::table_answer(std::string_view sql, std::size_t row_limit) {
  ConsoleAnswerWriter answer(kResultJsonBudget);
  ConsoleRows rows(answer, row_limit);
  TAVOLK_CHECK(request(nullptr, sql, rows));
  answer.end_statement(answer.rows(), rows.truncated());
  return std::move(answer).finish_table();
}

Result<void> SqlServerSession::cancel_console() {
  std::shared_ptr<CancelSignal> cancel;
  {
    std::lock_guard lock(console_mutex_);
    cancel = std::move(console_cancel_);
    console_cancel_.reset();
  }
  if (cancel) cancel->fire();
  return {};
}

}  // namespace tavolk::sqlserver
