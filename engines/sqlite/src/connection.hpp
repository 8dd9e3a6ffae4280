// One open SQLite database handle and the helpers every part of the engine shares: how a
// connection to the user's file is opened, how SQLite failures become CoreErrors, and how
// names are quoted.
//
// Thread safety: connections are opened without SQLite's own mutexes, so a Connection is
// used by one thread at a time (its holder keeps it behind a mutex). The one exception is
// the InterruptHandle, which any thread may use while another runs a statement.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/request_budget.hpp"
#include "tavolk/sqlite/sqlite.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavolk::sqlite {

// Lets another thread stop the console statement that is running on one connection.
// Closing the connection detaches the handle under its lock, so a later interrupt does
// nothing instead of touching a closed handle.
class InterruptHandle {
 public:
  explicit InterruptHandle(sqlite3* db) : db_(db) {}

  // Stops the run in progress: marks it cancelled and interrupts the running statement.
  // Does nothing when no run is in progress or the connection is closed.
  void interrupt();
  // Brackets one console run. A cancel counts only between these two calls; ending the
  // run clears it, so the closing ROLLBACK and the next run are never hit by a stale one.
  // REQUIRES: called by the thread that holds the connection.
  void begin_run();
  void end_run();
  // True once the run in progress was cancelled. Read without the lock (atomic) from the
  // progress handler on the running thread.
  bool cancel_requested() const { return cancelled_.load(std::memory_order_acquire); }
  // Called by the connection's close.
  void detach();

 private:
  std::mutex mutex_;
  sqlite3* db_;  // null once the connection is closed
  bool running_ = false;
  std::atomic<bool> cancelled_{false};
};

// Owns one SQLite handle; closing it detaches its interrupt handle first.
class Connection {
 public:
  // Takes ownership of `db`.
  explicit Connection(sqlite3* db);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  const std::shared_ptr<InterruptHandle>& interrupt_handle() const { return interrupt_; }

 private:
  void close();

  sqlite3* db_;
  std::shared_ptr<InterruptHandle> interrupt_;
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};
using PreparedStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One failure reported by SQLite: its extended result code and its message.
struct SqliteFailure {
  int code = 0;
  std::string message;
};

// The failure of `code` on `db`: the connection's own message when its last error is that
// code, else SQLite's description of the code.
SqliteFailure sqlite_failure(sqlite3* db, int code);

// Opens `path` for this engine. Flags: no mutex, read-only or read-write, never create,
// no URI names, extended result codes. Sets the busy timeout; with `read_only`, switches
// on `query_only`, defensive mode and untrusted schemas. Fails with InvalidInput
// "database file is required" for an empty path, Connection "Could not open {}: {}" when
// the file cannot be opened, or Query with SQLite's message. A failed open leaves no
// connection open.
Result<Connection> sqlite_open(const std::filesystem::path& path, bool read_only,
                               const SqliteLimits& limits);

// Query with the failure's message (or the description of its code when it has none).
CoreError sqlite_error(const SqliteFailure& failure);
// Why a WAL database cannot be read here, when its -shm file or its folder is not writable
// for this process; nullopt when both are.
std::optional<std::string> sqlite_wal_access_problem(const std::filesystem::path& path);
// Connection "{} is not a SQLite database: {}" with the shown path and the message; for a
// read-only failure of a WAL database whose -shm file or folder cannot be written,
// Connection "Could not open {}: {}" saying which.
CoreError sqlite_not_a_database(const std::filesystem::path& path, const SqliteFailure& failure);

// The write-ahead-log file of a database: its path with "-wal" appended.
std::filesystem::path sqlite_wal_path(const std::filesystem::path& database);

// Runs SQLite work on the calling thread (the command layer already calls sessions from its
// blocking pool) and turns an exception that ends it into Query, so none leaves the engine;
// except the refusal of the request's memory budget (request_budget.hpp), which goes on to
// the request's entry point to be told in its own words (sqlite_too_large_view and friends).
template <class Task>
auto sqlite_blocking(Task&& task) -> decltype(task()) {
  try {
    return task();
  } catch (const BudgetExceeded&) {
    throw;
  } catch (const std::exception& error) {
    return fail(CoreError::query(std::string("The SQLite task failed: ") + error.what()));
  }
}

// The failures of a request whose memory would pass its budget, `refusal` being the
// budget's own words: a view's, and a console run's (its SqlError's message).
CoreError sqlite_too_large_view(std::string_view view, std::string_view refusal);
std::string sqlite_too_large_console(std::string_view refusal);


}  // namespace tavolk::sqlite
