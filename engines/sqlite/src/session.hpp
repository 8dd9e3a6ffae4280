// The session of one open SQLite connection: the probe's findings, the file's path, the
// read-only connection every view and sample uses, and the console's own connection.
//
// Thread safety: every operation may be called from several threads at once. Views and
// samples take turns on `view_connection_`; console runs queue in arrival order on
// `console_queue_`; a cancel takes only `console_interrupt_`. Locks are always taken in the
// order console_queue_, console_connection_, console_interrupt_, then the interrupt
// handle's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "sizes.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/sqlite/sqlite.hpp"

namespace tavolk::sqlite {

// A connection behind the mutex its one user at a time holds. Shared, so that work still
// running keeps the connection open after the session is gone.
struct LockedConnection {
  explicit LockedConnection(Connection opened) : connection(std::move(opened)) {}

  std::mutex mutex;
  Connection connection;
};

// The console's connection: empty until the first console run opens it.
struct ConsoleConnectionSlot {
  std::mutex mutex;
  std::optional<Connection> connection;
};

// The interrupt handle of the console connection, stored when that connection is opened.
// Separate from the connection's slot so that a cancel never waits for the running run.
struct ConsoleInterruptSlot {
  std::mutex mutex;
  std::shared_ptr<InterruptHandle> handle;
  // Set once when the registry drops the session: a run in progress is interrupted, no
  // later run starts, and the console connection is closed when the run has returned.
  bool session_dropped = false;
};

// Lets one console run proceed at a time; the others wait and are served in arrival order
// (a ticket lock, because std::mutex promises no order).
class ConsoleQueue {
 public:
  class Turn {
   public:
    explicit Turn(ConsoleQueue& queue) : queue_(&queue) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { queue_->release(); }

   private:
    ConsoleQueue* queue_;
  };

  // Blocks until every run that arrived earlier has released its turn.
  Turn wait();
  // How many runs hold or wait for a turn.
  std::uint64_t pending() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The four views a session answers through load_view; the console is served by
// run_console.
enum class SqliteView { Overview, Tables, Indexes, Pragmas };

// The view an id names, compared byte for byte; nullopt for any other id (also "console").
std::optional<SqliteView> sqlite_view_from_id(std::string_view id);
// Whether the pragmas view should run the integrity check: only when `params` is an
// object whose "check" member is the JSON value true.
bool sqlite_integrity_check_requested(const json::Value& params);

class SqliteSession final : public EngineSession {
 public:
  SqliteSession(ServerInfo server, std::filesystem::path path, Connection view_connection,
                bool read_only, SqliteLimits limits);

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  // console.cpp
  Result<json::Value> run_console(const std::string& input) override;
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override;
  Result<void> cancel_console() override;
  void dropped() override;

  // Runs `task` with the view connection locked, waiting for any other view or sample of
  // this session first.
  template <class Task>
  auto with_view_connection(Task&& task) -> decltype(task(std::declval<Connection&>())) {
    std::shared_ptr<LockedConnection> shared = view_connection_;
    return sqlite_blocking([&] {
      std::lock_guard lock(shared->mutex);
      return task(shared->connection);
    });
  }

  const std::filesystem::path& path() const { return path_; }
  bool read_only() const { return read_only_; }
  const SqliteLimits& limits() const { return limits_; }
  // The object sizes of the last scan and the file stamp it was taken at (sizes.cpp).
  SizesCache& sizes_cache() { return sizes_cache_; }

 private:
  Result<SeriesSample> sample_series();
  Result<json::Value> load_report(SqliteView view, const json::Value& params);

  ServerInfo server_;
  std::filesystem::path path_;  // after home expansion, exactly as opened at connect
  std::shared_ptr<LockedConnection> view_connection_;
  std::shared_ptr<ConsoleConnectionSlot> console_connection_;
  std::shared_ptr<ConsoleInterruptSlot> console_interrupt_;
  ConsoleQueue console_queue_;
  SizesCache sizes_cache_;  // its own mutex, never held together with the view connection's
  bool read_only_;          // the connection's Safe Mode switch; only the console reads it
  SqliteLimits limits_;
};

// The metric sample's page values: page_count, freelist_count and page_size.
struct PageCounts {
  std::int64_t page_count = 0;
  std::int64_t freelist_count = 0;
  std::int64_t page_size = 0;
};
Result<PageCounts> sqlite_page_counts(Connection& connection);
// The integer that "PRAGMA {name}" answers in its first row and column.
Result<std::int64_t> sqlite_pragma_i64(Connection& connection, std::string_view name);

}  // namespace tavolk::sqlite
