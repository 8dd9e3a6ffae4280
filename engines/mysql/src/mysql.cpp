/*
 * Signs in to a MySQL server, keeps a pool of prepared connections and answers a session's views.
 * The connector opens one connection outside the pool's count, probes the server's version and
 * readable statistics over it, then hands it over with adopt. After that a borrower holds a
 * PooledConnection, whose destructor gives the connection back. The pool's state is idle_ and
 * open_, both changed under mutex_. open_ covers idle, lent and still opening connections, so
 * moving one between idle and lent leaves it unchanged. Client errors become CoreErrors before
 * they reach a session's caller.
 */
#include "tavolk/mysql/mysql.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "session.hpp"
#include "status.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/text.hpp"
#include "tls_check.hpp"
#include "views.hpp"

namespace tavolk::mysql {

namespace {

constexpr std::string_view kDefaultUser = "root";
// This and the read-only text are joined by plain concatenation, so each must keep its closing
// semicolon and space.
constexpr std::string_view kPoolSetup = "SET NAMES utf8mb4; SET SESSION lock_wait_timeout = 3; ";
constexpr std::string_view kPoolReadOnly = "SET SESSION TRANSACTION READ ONLY; ";
// The column order must match kNames in mysql_unpinned_character_set, which pairs names and cells
// by index.
constexpr std::string_view kCharacterSetReadBack =
    "SELECT @@character_set_client, @@character_set_connection, @@character_set_results";
constexpr std::string_view kVersionProbe =
    "SELECT VERSION(), @@version_comment, @@performance_schema, DATABASE()";
constexpr std::string_view kDigestProbe =
    "SELECT 1 FROM performance_schema.events_statements_summary_by_digest LIMIT 0";
constexpr std::string_view kLockWaitsProbe =
    "SELECT 1 FROM performance_schema.data_lock_waits LIMIT 0";

// Folds byte by byte. The cast to unsigned char matters because std::tolower is undefined for a
// negative char other than EOF.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- errors ----

CoreError mysql_query_error(const ClientError& error) {
  return CoreError::query(mysql_error_text(error));
}

CoreError mysql_connection_error(const ClientError& error) {
  return CoreError::connection(mysql_error_text(error));
}

std::string connect_timeout_message(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port) + " did not answer within 10 seconds";
}

// The limit is cut down to whole seconds: 2500 ms is reported as 2 seconds.
std::string probe_timeout_message(const std::string& host, std::uint16_t port,
                                  std::chrono::milliseconds limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return host + ":" + std::to_string(port) + " accepted the sign-in but did not answer the " +
         "connect's version query within " + std::to_string(seconds) + " seconds";
}

// ---- flavour and version ----

std::string mysql_flavor(std::string_view version, std::string_view comment) {
  // The version text is tested before the comment, so a MariaDB mark in either one wins over
  // "percona" in the comment. Anything unrecognised counts as MySQL.
  if (lower_ascii(version).find("mariadb") != std::string::npos) return "MariaDB";
  std::string lower_comment = lower_ascii(comment);
  if (lower_comment.find("mariadb") != std::string::npos) return "MariaDB";
  if (lower_comment.find("percona") != std::string::npos) return "Percona Server";
  return "MySQL";
}

// Keeps what stands before the first "-" or "+": "8.0.36-28" gives "8.0.36". Without either mark,
// find_first_of returns npos and substr keeps the whole text.
std::string mysql_short_version(std::string_view version) {
  std::size_t end = version.find_first_of("-+");
  return std::string(version.substr(0, end));
}

// ---- FairMutex ----

void FairMutex::lock() {
  // Each caller draws a ticket and waits until serving_ reaches it, so the lock is granted in the
  // order the tickets were drawn. mutex_ guards the two counters and is not held while the caller
  // owns the FairMutex.
  std::unique_lock guard(mutex_);
  std::uint64_t ticket = next_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // All waiters share one condition variable but just one holds the next ticket. Waking a single
  // thread could pick another one, which would go back to sleep and leave the right one waiting.
  turn_.notify_all();
}

// ---- pool ----

std::string mysql_pool_set_up(bool read_only) {
  // The read-back stays last, after the SET statements, so that it reports the values they left
  // behind and its row is what Pool::open examines.
  std::string text(kPoolSetup);
  if (read_only) text += kPoolReadOnly;
  text += kCharacterSetReadBack;
  return text;
}

// Returns the first of the three variables that is not exactly utf8mb4. A cell without text is
// taken as "NULL" and so counts as unpinned too.
std::optional<UnpinnedCharacterSet> mysql_unpinned_character_set(const Row& variables) {
  constexpr std::array<std::string_view, 3> kNames = {
      "character_set_client", "character_set_connection", "character_set_results"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    std::string value = cell_text_at(variables, i).value_or("NULL");
    // The value is cut to 64 bytes before it goes into an error message. The cut may split a
    // multi-byte character, hence the UTF-8 repair after it.
    if (value != "utf8mb4")
      return UnpinnedCharacterSet{kNames[i], to_valid_utf8(value.substr(0, 64))};
  }
  return std::nullopt;
}

// Opens and sets up one connection without touching idle_ or open_. The caller does the counting:
// take reserves a place beforehand, connect uses adopt afterwards. Both steps share the one
// deadline.
Expected<std::unique_ptr<Connection>, ClientError> Pool::open(Deadline deadline) const {
  std::unique_ptr<Connection> connection = TAVOLK_TRY(Connection::open(options_, deadline));
  if (set_up_.empty()) return connection;
  QueryResult variables = TAVOLK_TRY(connection->query(set_up_, deadline, kDefaultReplyBytes));
  // A reply without rows is checked as an empty row instead of reading front() of an empty vector.
  if (auto unpinned = mysql_unpinned_character_set(
          variables.rows.empty() ? Row{} : std::move(variables.rows.front())))
    return fail(ClientError::client(
        "The server kept a view connection's " + std::string(unpinned->name) + " at " +
        unpinned->value +
        " instead of utf8mb4, so the views would show its names and texts wrongly."));
  return connection;
}

PooledConnection::~PooledConnection() {
  // Giving back must not fail for the memory it takes (closing a connection takes a little).
  RequestBudget::Soft soft;
  // A PooledConnection that has been moved from holds no connection and gives nothing back.
  if (connection_) pool_->give_back(std::move(connection_), read_before_);
}

Pool::~Pool() {
  RequestBudget::Soft soft;
  std::lock_guard guard(mutex_);
  // The one-second limit is computed anew for each connection, so three idle ones may take up to
  // about three seconds.
  for (auto& connection : idle_) connection->close(Clock::now() + std::chrono::seconds(1));
  idle_.clear();
}

// Prefers the most recently returned idle connection, opens a new one while fewer than kPoolSize
// are counted, and otherwise waits for a return. That wait has no time limit; open_limit_ applies
// to the opening alone.
Result<PooledConnection> Pool::take() {
  {
    std::unique_lock guard(mutex_);
    returned_.wait(guard, [&] { return !idle_.empty() || open_ < kPoolSize; });
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(this, std::move(connection));
    }
    // The place is reserved before the mutex is released. Otherwise two callers could both see the
    // last free place and open past kPoolSize.
    ++open_;
  }
  // The place counted for the new connection goes back when it fails to open, and when the
  // opening is stopped by an exception, so that the pool never waits for one that is not there.
  struct Counted {
    Pool& pool;
    bool taken = false;
    ~Counted() {
      if (taken) return;
      {
        std::lock_guard guard(pool.mutex_);
        --pool.open_;
      }
      pool.returned_.notify_one();
    }
  } counted{*this};
  // Opening runs without the mutex, so other threads can take and return connections meanwhile. It
  // also lets Counted's destructor lock the same mutex on failure.
  auto opened = open(Clock::now() + open_limit_);
  if (!opened) {
    if (opened.error().timed_out)
      return fail(CoreError::connection(connect_timeout_message(host_, port_)));
    return fail(mysql_connection_error(opened.error()));
  }
  // From here the returned PooledConnection answers for the place, through give_back, so Counted
  // must no longer release it.
  counted.taken = true;
  return PooledConnection(this, std::move(*opened));
}

// Neither waits for a return nor opens a connection: with nothing idle the caller gets nullopt at
// once.
std::optional<PooledConnection> Pool::take_idle() {
  std::lock_guard guard(mutex_);
  if (idle_.empty()) return std::nullopt;
  std::unique_ptr<Connection> connection = std::move(idle_.back());
  idle_.pop_back();
  return PooledConnection(this, std::move(connection));
}

// Returns the connection and, after a large or broken read, also gives free heap back. The amount
// is this borrower's share, the byte counter now minus its value at read_before. It has to be
// worked out first, because the connection is moved away in the next step.
void Pool::give_back(std::unique_ptr<Connection> connection, std::uint64_t read_before) {
  // A reply cut at its limit held much more than it read: empty cells cost more kept than sent.
  const bool read_much =
      connection->bytes_read() - read_before >= kTrimAfterAnswerBytes || connection->broken();
  give_back(std::move(connection));
  if (read_much) give_back_free_heap();
}

// Ends in one of three ways: a healthy connection with a large buffer is closed, a broken one is
// abandoned, and any other becomes idle. The first two lower open_, which lets a waiting take open
// a replacement.
void Pool::give_back(std::unique_ptr<Connection> connection) {
  if (!connection->broken() && connection->read_buffer_bytes() >= kTrimAfterAnswerBytes) {
    // Its read buffer stays as large as the largest packet it read, for as long as it idles.
    {
      std::lock_guard guard(mutex_);
      --open_;
    }
    // Closing can take up to a second, so it happens outside the mutex.
    connection->close(Clock::now() + std::chrono::seconds(1));
    returned_.notify_one();
    return;
  }
  if (connection->broken()) {
    // Unread replies, an interrupted operation or a lost connection: useless now. A lost
    // one (server restart, wait_timeout, KILL) means the idle ones most likely went the
    // same way: they are dropped too, so the next caller opens a fresh connection.
    std::vector<std::unique_ptr<Connection>> dropped;
    {
      std::lock_guard guard(mutex_);
      --open_;
      if (connection->lost()) {
        // The lost connection was already subtracted, so this removes just the idle ones. With 5
        // counted, 3 of them idle, open_ goes 5, 4, 1, and the remaining 1 is still lent out. The
        // size must be read before the swap empties idle_.
        open_ -= idle_.size();
        dropped.swap(idle_);
      }
    }
    connection->abandon();
    connection.reset();
    for (auto& idle : dropped) idle->abandon();
    // Several places may have come free at once, so every waiter is woken.
    returned_.notify_all();
    return;
  }
  {
    std::lock_guard guard(mutex_);
    idle_.push_back(std::move(connection));
  }
  returned_.notify_one();
}

// Takes in a connection that take did not open. Counting it first balances give_back, which
// subtracts one again if the connection turns out broken or has a large buffer.
void Pool::adopt(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard guard(mutex_);
    ++open_;
  }
  give_back(std::move(connection));
}

// ---- view helpers ----

Expected<QueryResult, ClientError> view_query_raw(Connection& connection, std::string_view sql,
                                                  Deadline deadline) {
  return connection.query(sql, deadline, kViewResultBytes);
}

// Runs a view's query and words its failure for the user: a timeout gets a message of its own,
// other errors keep the client's text.
Result<QueryResult> view_query(Connection& connection, std::string_view sql, Deadline deadline) {
  auto result = view_query_raw(connection, sql, deadline);
  if (!result) {
    if (result.error().timed_out)
      return fail(CoreError::query("The MySQL server did not answer within the view's time limit"));
    return fail(mysql_query_error(result.error()));
  }
  return std::move(*result);
}

// ---- session ----

std::vector<ViewDescriptor> mysql_views(bool digests_readable) {
  // The ids must match those load_view compares against. "queries" is left out when the digests
  // cannot be read, and load_view applies the same condition.
  std::vector<ViewDescriptor> views;
  views.push_back(view_descriptor("overview", "Overview"));
  views.push_back(view_descriptor("sessions", "Sessions"));
  views.push_back(view_descriptor("locks", "Locks"));
  if (digests_readable) views.push_back(view_descriptor("queries", "Queries"));
  views.push_back(view_descriptor("tables", "Tables"));
  views.push_back(view_descriptor("indexes", "Indexes"));
  views.push_back(view_descriptor("innodb", "InnoDB"));
  views.push_back(view_descriptor("replication", "Replication"));
  views.push_back(view_descriptor("console", "Console"));
  return views;
}

std::vector<ViewDescriptor> MysqlSession::views() const {
  return mysql_views(settings_.digests_readable);
}

Result<json::Value> MysqlSession::load_view(const std::string& view, const json::Value&) {
  // No MySQL view reads a parameter.
  if (view == "overview") return mysql_overview_view(*this);
  if (view == "sessions") return mysql_sessions_view(*this);
  if (view == "locks") return mysql_locks_view(*this);
  // Without readable digests this falls through to the unknown-view error, in agreement with the
  // list from views().
  if (view == "queries" && settings_.digests_readable) return mysql_queries_view(*this);
  if (view == "tables") {
    // The tables view comes back as typed rows rather than JSON, because the overview computes its
    // findings from the same rows.
    std::vector<Table> tables = TAVOLK_TRY(mysql_tables_view(*this));
    return tables_to_json(tables);
  }
  if (view == "indexes") return mysql_indexes_view(*this);
  if (view == "innodb") return mysql_innodb_view(*this);
  if (view == "replication") return mysql_replication_view(*this);
  return fail(CoreError::unknown_view(view));
}

Result<std::string> MysqlSession::load_view_answer(const std::string& view,
                                                   const json::Value& params) {
  const json::Value report = TAVOLK_TRY(load_view(view, params));
  std::string text;
  // Reserving the computed bound up front keeps the string from growing repeatedly while the
  // report is written.
  text.reserve(compact_text_bound(report));
  json::write_to(text, report);
  return text;
}

Result<SeriesSample> MysqlSession::load_series() {
  PooledConnection connection = TAVOLK_TRY(pool_conn());
  StatusMap status = TAVOLK_TRY(mysql_global_status(*connection, view_deadline()));
  return mysql_series_from_status(status);
}

// ---- connector ----

MysqlConnector::MysqlConnector(TrustStore trust, MysqlLimits limits)
    : trust_(std::move(trust)), limits_(limits) {}

// Works in a fixed order: settle the options, pin the certificate when TLS is required, open one
// connection, probe it, adopt it into the pool. A failure before the two optional probes ends the
// attempt.
Result<std::unique_ptr<EngineSession>> MysqlConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  // One deadline covers both the certificate check and the opening, so together they stay within
  // limits_.connect.
  Deadline deadline = Clock::now() + limits_.connect;
  // Messages name the configured host and port even when the connection goes through a tunnel,
  // whose address would mean little to the user.
  std::string timeout_message = connect_timeout_message(config.host, config.port);

  std::optional<std::string> database;
  if (config.database) {
    std::string_view trimmed = trim_unicode_whitespace(*config.database);
    // A database name made of whitespace alone counts as none.
    if (!trimmed.empty()) database = std::string(trimmed);
  }

  ConnectOptions options;
  options.host = tunnel ? tunnel->host : config.host;
  options.port = tunnel ? tunnel->port : config.port;
  options.user =
      config.username && !config.username->empty() ? *config.username : std::string(kDefaultUser);
  if (password && !password->empty()) options.password = std::move(password);
  options.database = database;

  if (config.tls == TlsMode::Require) {
    // The target carries the address to reach and the configured host separately, since the two
    // differ behind a tunnel.
    TlsCheckTarget target{options.host, options.port, config.host, trust_.ca_file};
    auto pinned = mysql_pin_server_certificate(target, deadline);
    if (!pinned) {
      if (pinned.error().timed_out) return fail(CoreError::connection(timeout_message));
      return fail(mysql_connection_error(pinned.error()));
    }
    // The fingerprint has to be in the options before the pool is built from them, so that later
    // pooled connections carry it too.
    options.tls_fingerprint = std::move(*pinned);
    options.tls_ca_file = trust_.ca_file;
  }

  auto pool = std::make_unique<Pool>(options, mysql_pool_set_up(config.read_only), config.host,
                                     config.port, limits_.connect);

  // Calls open rather than take, so the attempt keeps to the deadline already running instead of
  // starting a new open_limit_.
  auto opened = pool->open(deadline);
  if (!opened) {
    if (opened.error().timed_out) return fail(CoreError::connection(timeout_message));
    return fail(mysql_connection_error(opened.error()));
  }
  std::unique_ptr<Connection> first = std::move(*opened);
  // The probes get a fresh deadline, shared by all three, so time spent on signing in does not
  // shorten them.
  Deadline probe_deadline = Clock::now() + limits_.view;

  auto probe = first->query(kVersionProbe, probe_deadline, kViewResultBytes);
  if (!probe) {
    if (probe.error().timed_out)
      return fail(
          CoreError::connection(probe_timeout_message(config.host, config.port, limits_.view)));
    return fail(mysql_query_error(probe.error()));
  }
  if (probe->rows.empty()) return fail(CoreError::query("the server returned no version"));
  const Row& row = probe->rows.front();
  std::string version = cell_text_at(row, 0).value_or("");
  std::string comment = cell_text_at(row, 1).value_or("");
  bool performance_schema = mysql_cell_int(row, 2) == 1;

  MysqlSession::Settings settings;
  settings.server =
      ServerInfo{EngineKind::Mysql, mysql_flavor(version, comment), mysql_short_version(version)};
  settings.database = database;
  settings.read_only = config.read_only;
  settings.limits = limits_;
  settings.host = config.host;
  settings.port = config.port;

  // The probes' errors only leave their flag down; a probe that ran into the time limit
  // leaves the connection unusable, and the pool then drops it.
  if (performance_schema)
    settings.digests_readable =
        first->query(kDigestProbe, probe_deadline, kViewResultBytes).has_value();
  // A digest probe that broke the connection makes this one pointless, so its flag stays down as
  // well.
  if (!first->broken())
    settings.lock_waits_readable =
        first->query(kLockWaitsProbe, probe_deadline, kViewResultBytes).has_value();

  // Must come before the pool is moved into the session. A connection the probes broke is dropped
  // here by give_back.
  pool->adopt(std::move(first));
  return std::unique_ptr<EngineSession>(
      std::make_unique<MysqlSession>(std::move(settings), std::move(options), std::move(pool)));
}

}  // namespace tavolk::mysql
