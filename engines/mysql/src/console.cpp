#include "console.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>

#include "session.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::mysql {

namespace {

// ROLLBACK and the polite close after a run; a server that does not answer by then is
// simply disconnected, which rolls back as well.
constexpr std::chrono::seconds kCloseLimit{10};
// The most Safe Mode reads of the catalogue's functions and views before each run.
constexpr std::size_t kCatalogueBytes = 16 * 1024 * 1024;

enum class RunEnd { Finished, StoppedEarly };

}  // namespace

std::optional<std::string> mysql_character_set_refusal(const Row& variables) {
  auto unpinned = mysql_unpinned_character_set(variables);
  if (!unpinned) return std::nullopt;
  return "The server kept the console connection's " + std::string(unpinned->name) + " at " +
         unpinned->value +
         " instead of utf8mb4, so it would not read the text as it was checked; nothing was "
         "run.";
}

SqlError mysql_sql_error(const ClientError& error) {
  SqlError out;
  out.message = error.message;
  if (error.from_server) out.code = std::to_string(error.code) + " (" + error.sqlstate + ")";
  return out;
}

SqlError mysql_message_sql_error(std::string message) {
  SqlError out;
  out.message = std::move(message);
  return out;
}

// Runs the statements of one console input on the console connection, writing their results
// into the answer as their rows arrive.
class ConsoleRun {
 public:
  ConsoleRun(MysqlSession& session, Connection& connection, ConsoleAnswerWriter& answer,
             std::optional<SqlError>& error, Deadline deadline)
      : session_(session),
        connection_(connection),
        answer_(answer),
        error_(error),
        deadline_(deadline),
        prepared_(session.settings().read_only) {}

  Expected<RunEnd, ClientError> run(std::string_view text) {
    auto outcome = run_statements(text);
    // A reply header or a row past the budget was cut while it arrived.
    if (!outcome && outcome.error().over_limit) return exceed_budget();
    return outcome;
  }

 private:
  Expected<RunEnd, ClientError> run_statements(std::string_view text) {
    QueryResult set_up =
        TAVOLK_TRY(connection_.query(kConsoleSetup, deadline_, kDefaultReplyBytes));
    Row variables = set_up.rows.empty() ? Row{} : std::move(set_up.rows.front());
    if (auto refusal = mysql_character_set_refusal(variables))
      return fail(ClientError::client(std::move(*refusal)));
    // What the server looks an unqualified name up in, whatever the options asked for.
    database_ = cell_text_at(variables, 3).value_or("");
    connection_.set_reply_limit(kConsoleResultBytes + kConsoleRowSlack);
    if (prepared_) {
      if (auto refusal = TAVOLK_TRY(catalogue_refusal(text)))
        return fail(ClientError::client(std::move(*refusal)));
      connection_.set_reply_limit(kConsoleResultBytes + kConsoleRowSlack);
      TAVOLK_CHECK(connection_.prepare(text, deadline_));
      TAVOLK_CHECK(connection_.execute(kSafeModeBegin, deadline_));
      TAVOLK_CHECK(connection_.execute_prepared(deadline_));
    } else {
      TAVOLK_CHECK(connection_.send(text, deadline_));
    }
    return read();
  }

  // Safe Mode's judgement against the catalogue as the console connection's account sees it,
  // read before every run: the run's connection is its own, and a view may have been
  // replaced since.
  Expected<std::optional<std::string>, ClientError> catalogue_refusal(std::string_view text) {
    // Schema, name and a view's definition.
    auto objects = [](const QueryResult& result, bool definition) {
      std::vector<CatalogueObject> out;
      for (const Row& row : result.rows) {
        CatalogueObject object;
        object.schema = cell_text_at(row, 0).value_or("");
        auto name = cell_text_at(row, 1);
        if (!name) continue;
        object.name = std::move(*name);
        if (definition) object.definition = cell_text_at(row, 2);
        out.push_back(std::move(object));
      }
      return out;
    };
    SafeModeCatalogue catalogue;
    // A server without the list of its functions (MySQL, MariaDB before 10.6) is taken to
    // have the ones every such server has; its refusal leaves the connection usable.
    std::optional<std::vector<std::string>> listed;
    auto functions = connection_.query(kBuiltinFunctionsQuery, deadline_, kCatalogueBytes);
    if (functions) {
      listed.emplace();
      for (const Row& row : functions->rows)
        if (auto name = cell_text_at(row, 0)) listed->push_back(std::move(*name));
    } else if (!functions.error().from_server || functions.error().code != kUnknownTableCode) {
      return fail(catalogue_unread(functions.error()));
    }
    const ServerInfo& server = session_.server();
    catalogue.builtins = mysql_builtin_names(listed, server.flavor, server.version);
    catalogue.views = objects(TAVOLK_TRY(catalogue_query(kViewsQuery)), true);
    catalogue.remote_tables = objects(TAVOLK_TRY(catalogue_query(kRemoteTablesQuery)), false);
    std::vector<TableName> read = mysql_view_tables(text, catalogue.views, database_);
    if (!read.empty()) {
      for (const Row& row : TAVOLK_TRY(catalogue_query(mysql_tables_query(read))).rows) {
        CatalogueTable table;
        table.schema = cell_text_at(row, 0).value_or("");
        table.name = cell_text_at(row, 1).value_or("");
        table.type = cell_text_at(row, 2).value_or("");
        table.engine = cell_text_at(row, 3).value_or("");
        catalogue.tables.push_back(std::move(table));
      }
    }
    return mysql_safe_mode_refusal(text, catalogue, database_);
  }

  Expected<QueryResult, ClientError> catalogue_query(std::string_view sql) {
    auto result = connection_.query(sql, deadline_, kCatalogueBytes);
    if (!result) return fail(catalogue_unread(result.error()));
    return result;
  }

  // The server's refusal to list them; any other failure keeps its own text.
  static ClientError catalogue_unread(const ClientError& why) {
    if (!why.from_server) return why;
    return ClientError::client(
        "Safe Mode could not read the server's list of functions and views, which it needs to "
        "know what a statement reaches (" +
        mysql_error_text(why) + "); nothing was run.");
  }

  // One stopping rule for both protocols: a 51st result, a 1001st row or a result past the
  // byte budget stops the run, and the caller kills the statement rather than read on for
  // what it would throw away. A result cut short by a failure is dropped.
  Expected<RunEnd, ClientError> read() {
    while (true) {
      unsigned fields = prepared_ ? connection_.statement_field_count() : connection_.field_count();
      bool more = prepared_ ? connection_.statement_more_results() : connection_.more_results();
      if (fields == 0 && !more) return RunEnd::Finished;
      if (answer_.statements() >= kConsoleStatementLimit) return RunEnd::StoppedEarly;
      if (fields == 0) {
        answer_.end_statement(
            prepared_ ? connection_.statement_affected_rows() : connection_.affected_rows(), false);
      } else {
        answer_.begin_statement();
        for (const std::string& name :
             prepared_ ? connection_.statement_column_names() : connection_.column_names())
          if (!answer_.column(name)) return exceed_budget();
        while (true) {
          bool row = TAVOLK_TRY(prepared_ ? next_statement_row() : next_row());
          if (!row) break;
          if (answer_.rows() >= kConsoleRowLimit) {
            answer_.end_statement(answer_.rows(), true);
            return RunEnd::StoppedEarly;
          }
          answer_.begin_row();
          for (const std::optional<std::string_view>& cell : cells_) {
            // Text that is not UTF-8 is shown with U+FFFD in its place.
            if (cell ? answer_.cell(*cell) == json::QuotedWithin::OverBudget : !answer_.null_cell())
              return exceed_budget();
          }
          answer_.end_row();
        }
        answer_.end_statement(answer_.rows(), false);
      }
      bool next = TAVOLK_TRY(prepared_ ? connection_.next_statement_result(deadline_)
                                       : connection_.next_result(deadline_));
      if (!next) return RunEnd::Finished;
    }
  }

  Expected<bool, ClientError> next_row() { return connection_.next_row_cells(deadline_, cells_); }

  Expected<bool, ClientError> next_statement_row() {
    return connection_.next_statement_row_cells(deadline_, cells_);
  }

  // The result being read is dropped; the ones before it stay.
  RunEnd exceed_budget() {
    if (answer_.in_statement()) answer_.drop_statement();
    error_ = mysql_message_sql_error(std::string(kConsoleBudgetMessage));
    return RunEnd::StoppedEarly;
  }

  const MysqlSession& session_;
  Connection& connection_;
  ConsoleAnswerWriter& answer_;
  std::optional<SqlError>& error_;
  Deadline deadline_;
  const bool prepared_;
  std::string database_;  // what an unqualified name in the text is looked up in
  std::vector<std::optional<std::string_view>> cells_;
};

Result<json::Value> MysqlSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

Result<ConsoleAnswer> MysqlSession::run_console_answer(const std::string& input) {
  std::string_view text = trim_unicode_whitespace(input);
  if (text.empty()) return fail(CoreError::invalid_input(std::string(kNothingToRun)));
  if (settings_.read_only && !mysql_safe_mode_check(text))
    return fail(CoreError::invalid_input(std::string(kSafeModeMessage)));

  std::lock_guard queue(console_lock_);
  ConnectOptions console_options = options_;
  console_options.multi_statements = true;
  // What a cancel reaches is the run's only while it lasts, however the run ends.
  struct Recorded {
    explicit Recorded(MysqlSession& session) : session(session) {}
    Recorded(const Recorded&) = delete;
    Recorded& operator=(const Recorded&) = delete;
    MysqlSession& session;
    ~Recorded() {
      std::lock_guard guard(session.console_query_mutex_);
      session.console_opening_ = nullptr;
      session.console_query_.reset();
      session.console_connection_ = nullptr;
    }
  };
  SignInStop opening;
  std::optional<Recorded> recorded;
  {
    std::lock_guard guard(console_query_mutex_);
    console_opening_ = &opening;
    recorded.emplace(*this);
  }
  auto opened =
      Connection::open(console_options, Clock::now() + settings_.limits.console_connect, &opening);
  recorded.reset();
  if (!opened) {
    if (opened.error().timed_out)
      return fail(CoreError::connection(std::string(kConsoleConnectTimeout)));
    if (opened.error().cancelled)
      return ConsoleAnswerWriter(kConsoleResultBytes)
          .finish(mysql_message_sql_error(std::string(kCancelledUnsent)), settings_.read_only, 0);
    return fail(mysql_connection_error(opened.error()));
  }
  std::unique_ptr<Connection> connection = std::move(*opened);
  {
    std::lock_guard guard(console_query_mutex_);
    console_query_ = connection->thread_id();
    console_connection_ = connection.get();
    recorded.emplace(*this);
  }

  auto started = Clock::now();
  ConsoleAnswerWriter answer(kConsoleResultBytes);
  std::optional<SqlError> error;
  ConsoleRun run(*this, *connection, answer, error, started + settings_.limits.console_run);
  Expected<RunEnd, ClientError> outcome = RunEnd::Finished;
  try {
    outcome = run.run(text);
  } catch (...) {
    // Stopped by the request's budget (or the system's memory) in the middle of a result: the
    // statement is ended on the server as a limit ends it, and the connection goes with the
    // failure (its destructor cuts it), never used again.
    RequestBudget::Soft soft;
    recorded.reset();
    end_console_connection(connection->thread_id());
    throw;
  }

  bool kill = false;
  bool unsent = false;
  if (!outcome) {
    if (outcome.error().cancelled) {
      // The server never had the statement: there is nothing to kill there, and the
      // connection, stuck mid-packet, is only let go.
      error = mysql_message_sql_error(std::string(kCancelledUnsent));
      unsent = true;
    } else if (outcome.error().timed_out) {
      error = mysql_message_sql_error(std::string(kConsoleRunTimeout));
      kill = true;
    } else {
      error = mysql_sql_error(outcome.error());
    }
  } else if (*outcome == RunEnd::StoppedEarly) {
    kill = true;
  }

  if (kill) {
    end_console_connection(connection->thread_id());
  } else if (!unsent) {
    Deadline close_deadline = Clock::now() + kCloseLimit;
    (void)connection->execute(kConsoleEnd, close_deadline);
    connection->close(close_deadline);
  }
  recorded.reset();
  double duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // After a kill the connection may still hold the killed statement's replies: it is let
  // go without waiting for them.
  if (kill || unsent) connection->abandon();
  // A large reply that leaves a small answer (cut by a limit, say) would keep its pages: the
  // command layer gives memory back only after large answers.
  const bool read_much = connection->bytes_read() >= kTrimAfterAnswerBytes || connection->broken();
  connection.reset();
  if (read_much && answer.size() < kTrimAfterAnswerBytes) give_back_free_heap();
  return answer.finish(error, settings_.read_only, duration_ms);
}

void MysqlSession::end_console_connection(std::uint32_t id) {
  // KILL CONNECTION, not KILL QUERY: the server then closes the connection's socket itself,
  // so its thread stops writing the rest of a result nobody reads, rolls the transaction
  // back and frees its locks at once, instead of after net_write_timeout. An idle pooled
  // connection sends it without a sign-in; a connection of its own otherwise.
  const std::string kill = "KILL CONNECTION " + std::to_string(id);
  Deadline deadline = Clock::now() + settings_.limits.cancel_connect;
  if (std::optional<PooledConnection> pooled = pool_->take_idle()) {
    auto killed = (*pooled)->execute(kill, deadline);
    if (killed || killed.error().from_server) return;
  }
  auto opened = Connection::open(options_, deadline);
  if (!opened) return;
  (void)(*opened)->execute(kill, deadline);
  (*opened)->close(deadline);
}

Result<void> MysqlSession::cancel_console() {
  return kill_running_query();
}

Result<void> MysqlSession::kill_running_query() {
  std::optional<std::uint32_t> id;
  {
    std::lock_guard guard(console_query_mutex_);
    id = console_query_;
    // A run still signing in or sending ends here; one whose statement reached the server
    // ends by the KILL.
    if (console_opening_ != nullptr) console_opening_->stop();
    if (console_connection_ != nullptr) console_connection_->wake_sending();
  }
  if (!id) return {};
  Deadline deadline = Clock::now() + settings_.limits.cancel_connect;
  auto opened = Connection::open(options_, deadline);
  if (!opened) {
    if (opened.error().timed_out)
      return fail(CoreError::connection(std::string(kCancelConnectTimeout)));
    return fail(mysql_connection_error(opened.error()));
  }
  std::unique_ptr<Connection> connection = std::move(*opened);
  auto killed = connection->execute("KILL QUERY " + std::to_string(*id),
                                    Clock::now() + settings_.limits.cancel_connect);
  connection->close(Clock::now() + settings_.limits.cancel_connect);
  if (!killed) {
    if (killed.error().timed_out)
      return fail(CoreError::query("The server did not answer the cancel in time"));
    return fail(mysql_query_error(killed.error()));
  }
  return {};
}

}  // namespace tavolk::mysql
