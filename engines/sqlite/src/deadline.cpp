#include "deadline.hpp"

#include <sqlite3.h>

namespace tavolk::sqlite {

DeadlineWatchdog::DeadlineWatchdog(sqlite3* db, Clock::time_point deadline)
    : db_(db), deadline_(deadline), thread_([this] { watch(); }) {}

void DeadlineWatchdog::watch() {
  RequestBudget::Scope scope(budget_);
  std::unique_lock lock(mutex_);
  Clock::time_point next = deadline_;
  while (armed_) {
    if (changed_.wait_until(lock, next, [this] { return !armed_; })) break;
    if (Clock::now() <= deadline_) continue;  // woke early; the deadline is still ahead
    fired_ = true;
    // Under the lock: disarm waits for it, so no interrupt follows a disarm.
    sqlite3_interrupt(db_);
    next = Clock::now() + kDeadlineRepeat;
  }
}

void DeadlineWatchdog::disarm() {
  {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DeadlineWatchdog::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace tavolk::sqlite
