// A deadline for work on one connection that SQLite's progress handler cannot bound.
//
// SQLite calls a progress handler only between virtual-machine instructions, and some
// statements spend nearly all their time inside one instruction: "SELECT count(*) FROM t"
// walks the whole b-tree in a single OP_Count. A watchdog thread therefore interrupts the
// connection itself once the deadline has passed.
//
// Thread safety: the watchdog's owner arms and disarms it on the thread that holds the
// connection; the watchdog thread only calls sqlite3_interrupt, which SQLite allows from
// any thread while the connection is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tavolk/core/request_budget.hpp"

struct sqlite3;

namespace tavolk::sqlite {

// After the deadline SQLite is interrupted again this often until the watchdog is
// disarmed: an interrupt that lands after a statement was prepared but before its first
// step is cleared when that step begins, so a single one could be lost.
inline constexpr std::chrono::milliseconds kDeadlineRepeat{5};

class DeadlineWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts watching `db`. REQUIRES: `db` stays open until `disarm` returns.
  // Throws std::system_error when no thread can be started (sqlite_blocking turns it into
  // a Query error).
  DeadlineWatchdog(sqlite3* db, Clock::time_point deadline);
  DeadlineWatchdog(const DeadlineWatchdog&) = delete;
  DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;
  ~DeadlineWatchdog() { disarm(); }

  // Stops the watchdog; once it returns no further interrupt reaches the connection.
  // Call it before the next statement that must not be interrupted. Idempotent.
  void disarm();
  // True once the watchdog interrupted the connection: whatever ran since the deadline may
  // have been stopped and its answer must not be trusted.
  bool fired() const;
  // The clock is later than the deadline (the test used between statements).
  bool expired() const { return Clock::now() > deadline_; }

 private:
  void watch();

  sqlite3* db_;
  Clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = true;
  bool fired_ = false;
  // The watchdog works for the request that armed it.
  RequestBudget budget_ = RequestBudget::current();
  std::thread thread_;
};

}  // namespace tavolk::sqlite
