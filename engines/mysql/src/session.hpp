// MysqlSession: one open MySQL connection as the engine contract sees it. It owns the pool
// of at most four connections that the views and the metric sample share, the options the
// console and its cancel open their own connections from, the console's queue and the id of
// the console statement in flight.
//
// Thread safety: every operation may be called from several threads at once. The pool hands
// each connection to one caller at a time and makes a fifth caller wait; `console_lock_`
// serves console runs in arrival order; `console_query_mutex_` is held only to read or
// write the recorded id, so a cancel never waits for a running console input.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/mysql/mysql.hpp"

namespace tavolk::mysql {

// At most this many pooled connections per session.
inline constexpr std::size_t kPoolSize = 4;
// The view statements' results are small; this bounds what a misbehaving server can make
// one view hold in memory, as the rows hold it while they arrive (the report built from them
// takes a few times as much again), and matches the 8 MiB cap of the other engines' results.
inline constexpr std::size_t kViewResultBytes = 8u << 20;

CoreError mysql_query_error(const ClientError& error);
CoreError mysql_connection_error(const ClientError& error);

// The flavour from the version text and the version comment ("MariaDB", "Percona Server",
// "MySQL"), and the version up to its first '-' or '+'.
std::string mysql_flavor(std::string_view version, std::string_view comment);
std::string mysql_short_version(std::string_view version);

// "{host}:{port} did not answer within 10 seconds", with the configured host and port.
std::string connect_timeout_message(const std::string& host, std::uint16_t port);
// "{host}:{port} accepted the sign-in but did not answer the connect's version query within
// {N} seconds": the connect's version probe ran into its limit.
std::string probe_timeout_message(const std::string& host, std::uint16_t port,
                                  std::chrono::milliseconds limit);

// A mutex whose waiters get it in the order they asked.
class FairMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

class Pool;

// One pooled connection, lent to one caller; releasing it gives it back (or drops it when
// it may hold unread replies).
class PooledConnection {
 public:
  PooledConnection(Pool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)), read_before_(connection_->bytes_read()) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> connection_;
  std::uint64_t read_before_;  // what the connection had read when it was lent
};

// What every pooled connection runs once it is open, in one round trip: utf8mb4 pinned
// (whatever init_connect or the server's default say, so that names and texts come back as
// the UTF-8 they are read as), the lock wait limit, in Safe Mode a read-only session, and the
// character set read back.
std::string mysql_pool_set_up(bool read_only);

// The first of the character set variables (client, connection, results, as read back) that
// is not utf8mb4: its name and value; nothing when all three are.
struct UnpinnedCharacterSet {
  std::string_view name;
  std::string value;  // valid UTF-8, short
};
std::optional<UnpinnedCharacterSet> mysql_unpinned_character_set(const Row& variables);

class Pool {
 public:
  // `set_up` as mysql_pool_set_up gives it.
  Pool(ConnectOptions options, std::string set_up, std::string host, std::uint16_t port,
       std::chrono::milliseconds open_limit)
      : options_(with_statements(std::move(options))),
        set_up_(std::move(set_up)),
        host_(std::move(host)),
        port_(port),
        open_limit_(open_limit) {
    // Giving a connection back then never takes memory.
    idle_.reserve(kPoolSize);
  }
  ~Pool();

  // A new connection, signed in and set up, before `deadline`; not counted in the pool until
  // it is adopted. A server that keeps another character set than utf8mb4 is refused.
  Expected<std::unique_ptr<Connection>, ClientError> open(Deadline deadline) const;

  // A free connection, a new one when fewer than four are open (bounded by the open limit),
  // else the next one given back: no limit on that wait.
  Result<PooledConnection> take();
  // A free connection when one is idle; nothing otherwise, at once.
  std::optional<PooledConnection> take_idle();
  // Takes a lent connection back. One that may hold unread replies is dropped, so is one whose
  // read buffer grew large; after a large reply, or one cut at its limit, the heap's free
  // pages go back to the system (the caller's rows are gone by then, and its small answer
  // would not make the command layer do it).
  void give_back(std::unique_ptr<Connection> connection, std::uint64_t read_before);
  // Puts a connection opened elsewhere (the connect's first) into the pool's count.
  void adopt(std::unique_ptr<Connection> connection);

  const ConnectOptions& options() const { return options_; }

 private:
  void give_back(std::unique_ptr<Connection> connection);
  static ConnectOptions with_statements(ConnectOptions options) {
    options.multi_statements = true;
    return options;
  }

  const ConnectOptions options_;
  const std::string set_up_;
  const std::string host_;
  const std::uint16_t port_;
  const std::chrono::milliseconds open_limit_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;  // REQUIRES: mutex_
  std::size_t open_ = 0;                           // REQUIRES: mutex_
};

class MysqlSession final : public EngineSession {
 public:
  struct Settings {
    ServerInfo server;
    std::optional<std::string> database;
    bool read_only = false;
    bool digests_readable = false;
    bool lock_waits_readable = false;
    MysqlLimits limits;
    std::string host;  // configured, for messages
    std::uint16_t port = 0;
  };

  MysqlSession(Settings settings, ConnectOptions options, std::unique_ptr<Pool> pool)
      : settings_(std::move(settings)), options_(std::move(options)), pool_(std::move(pool)) {}

  const ServerInfo& server() const override { return settings_.server; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  // The report written into room made for it at once (compact_text_bound), once the rows it
  // was made from are gone.
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override;
  Result<void> cancel_console() override;

  const Settings& settings() const { return settings_; }
  const std::optional<std::string>& database() const { return settings_.database; }
  const ConnectOptions& options() const { return options_; }

  // One pooled connection (views and samples).
  Result<PooledConnection> pool_conn() { return pool_->take(); }
  // The end of the time a view or sample may take, counted from now.
  Deadline view_deadline() const { return Clock::now() + settings_.limits.view; }

  // Sends "KILL QUERY" for the recorded console connection; nothing when none is recorded.
  Result<void> kill_running_query();
  // Ends a console connection on the server (a run stopped by a limit); errors are dropped.
  void end_console_connection(std::uint32_t id);

 private:
  const Settings settings_;
  const ConnectOptions options_;  // without the pool's set-up
  std::unique_ptr<Pool> pool_;

  FairMutex console_lock_;
  std::mutex console_query_mutex_;
  std::optional<std::uint32_t> console_query_;  // REQUIRES: console_query_mutex_
  // The running console connection, so that a cancel can end a run that is still sending;
  // cleared before the connection goes. REQUIRES: console_query_mutex_
  Connection* console_connection_ = nullptr;
  // While the console connection signs in: what ends the sign-in. REQUIRES: console_query_mutex_
  SignInStop* console_opening_ = nullptr;

  friend class ConsoleRun;
};

// The view list of a session with these capabilities.
std::vector<ViewDescriptor> mysql_views(bool digests_readable);

// A view statement on a pooled connection: all rows of its first result, or the Query
// error (the view limit's own message when it passes).
Result<QueryResult> view_query(Connection& connection, std::string_view sql, Deadline deadline);
// The same, keeping the client's error for callers that word it themselves.
Expected<QueryResult, ClientError> view_query_raw(Connection& connection, std::string_view sql,
                                                  Deadline deadline);

}  // namespace tavolk::mysql
