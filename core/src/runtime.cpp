/*
 * Provides thread pools that grow with the work posted to them, the runtime that owns three pools,
 * and two locks that serve waiters in order of arrival. Both locks keep a queue under a short
 * internal mutex, and whoever releases hands the lock to the front of it. In debug builds blocking
 * OrderedMutex locks are also recorded per thread, so that taking them out of rank order aborts.
 */
#include "tavolk/core/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace tavolk {

namespace {

std::size_t default_worker_threads() {
  // hardware_concurrency may return 0 when the count is unknown; the result is then 2.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

#ifndef NDEBUG
constexpr bool kCheckLockRanks = true;
#else
constexpr bool kCheckLockRanks = false;
#endif

// The locks each thread holds through blocking `lock()` calls. One process-wide table under
// one mutex, because a guard may be released on a thread other than the one that took it;
// locks are taken a few times per command, so the table costs nothing measurable.
struct HeldLocks {
  std::mutex mutex;
  std::unordered_map<std::thread::id, std::vector<const OrderedMutex*>> by_thread;
};

HeldLocks& held_locks() {
  static HeldLocks* table = new HeldLocks();  // never destroyed: pool threads may outlive statics
  return *table;
}

}  // namespace

GrowingPool::~GrowingPool() {
  stop();
  join();
}

void GrowingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the mutex but joined without it, since work still finishing
    // on them may need mutex_ in work_finished.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  pool_.join();
}

std::size_t GrowingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void GrowingPool::work_posted() {
  std::lock_guard lock(mutex_);
  ++outstanding_;
  // Grows only when there is more unfinished work than threads. With 2 threads and a limit of 4, a
  // third unfinished item starts a third thread; with 4 threads running, a fifth item waits its
  // turn.
  if (outstanding_ <= threads_.size() || threads_.size() >= limit_) return;
  try {
    threads_.emplace_back([this] { pool_.attach(); });
  } catch (const std::system_error&) {
    // The threads already running take the work in turn; with none, nothing would.
    if (threads_.empty()) throw;
  }
}

void GrowingPool::work_finished() {
  std::lock_guard lock(mutex_);
  --outstanding_;
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : worker_(options.worker_threads == 0 ? default_worker_threads() : options.worker_threads),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)),
      quick_(std::max<std::size_t>(1, options.quick_threads)) {}

Runtime::~Runtime() {
  // All three pools are told to stop before the first join blocks, so none of them carries on
  // unaware while another is being waited for.
  worker_.stop();
  blocking_.stop();
  quick_.stop();
  worker_.join();
  blocking_.join();
  quick_.join();
}

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::Profile: return "profile_lock";
    case LockRank::SettingsRecovery: return "settings recovery";
    case LockRank::ConnectionStore: return "ConnectionStore";
    case LockRank::QueryStore: return "QueryStore";
  }
  return "unknown lock";
}

// ---- OrderedMutex ---------------------------------------------------------------------

OrderedMutex::Guard::Guard(Guard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), owner_(std::exchange(other.owner_, {})) {}

OrderedMutex::Guard& OrderedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released first; the self-assignment test keeps that from dropping
    // the very lock being assigned.
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
    owner_ = std::exchange(other.owner_, {});
  }
  return *this;
}

void OrderedMutex::Guard::unlock() {
  // Clearing mutex_ first makes a second unlock, or one on a moved-from guard, do nothing.
  OrderedMutex* mutex = std::exchange(mutex_, nullptr);
  if (mutex == nullptr) return;
  // An empty owner_ means the lock was never entered in the table, as when rank checks are off.
  if (owner_ != std::thread::id()) {
    HeldLocks& held = held_locks();
    std::lock_guard lock(held.mutex);
    // Looks up the thread that took the lock, not the one running this.
    auto it = held.by_thread.find(owner_);
    if (it != held.by_thread.end()) {
      auto& list = it->second;
      auto entry = std::find(list.begin(), list.end(), mutex);
      if (entry != list.end()) list.erase(entry);
      if (list.empty()) held.by_thread.erase(it);
    }
    owner_ = {};
  }
  mutex->release();
}

void OrderedMutex::check_order() const {
  if (!kCheckLockRanks) return;
  HeldLocks& held = held_locks();
  std::lock_guard lock(held.mutex);
  auto it = held.by_thread.find(std::this_thread::get_id());
  if (it == held.by_thread.end()) return;
  for (const OrderedMutex* other : it->second) {
    // Ranks must strictly rise, so equal ranks abort too. That also catches a thread locking the
    // same mutex twice, which would otherwise wait for itself forever.
    if (other->rank_ >= rank_) {
      std::fprintf(stderr, "lock order violated: taking %.*s while holding %.*s\n",
                   static_cast<int>(lock_rank_name(rank_).size()), lock_rank_name(rank_).data(),
                   static_cast<int>(lock_rank_name(other->rank_).size()),
                   lock_rank_name(other->rank_).data());
      std::abort();
    }
  }
}

OrderedMutex::Guard OrderedMutex::lock() {
  // Comes before any waiting, so a wrong order is reported even when the lock happens to be free.
  check_order();
  {
    std::unique_lock lock(mutex_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
    } else {
      // The waiter's flag and condition live on this stack frame; `release` sets the flag
      // while holding mutex_, and this frame cannot return before it has mutex_ again.
      bool granted = false;
      std::condition_variable cv;
      waiters_.push_back([&granted, &cv] {
        granted = true;
        cv.notify_one();
      });
      // When granted, locked_ is still true from the previous holder, so it is not set again here.
      cv.wait(lock, [&granted] { return granted; });
    }
  }
  std::thread::id owner;
  if (kCheckLockRanks) {
    owner = std::this_thread::get_id();
    HeldLocks& held = held_locks();
    std::lock_guard lock(held.mutex);
    held.by_thread[owner].push_back(this);
  }
  return Guard(this, owner);
}

std::size_t OrderedMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// The grant runs with mutex_ held, either here or in release, so it must not call back into this
// lock. Locks taken this way are neither rank-checked nor recorded in the table.
void OrderedMutex::enqueue(std::function<void()> grant) {
  std::lock_guard lock(mutex_);
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    grant();
  } else {
    waiters_.push_back(std::move(grant));
  }
}

void OrderedMutex::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the longest waiter: it never becomes free in between, so
  // nobody who arrives later can overtake.
  std::function<void()> grant = std::move(waiters_.front());
  waiters_.pop_front();
  grant();
}

// ---- FairSharedMutex --------------------------------------------------------------------

void FairSharedMutex::grant_waiters() {
  // Callers hold mutex_. With reader, reader, writer, reader queued on a free lock, the first two
  // readers are granted and the loop stops at the writer; the last reader stays behind it until
  // the writer unlocks.
  bool any = false;
  while (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    if (next->writer) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
    } else {
      if (writer_) break;
      ++readers_;
    }
    // The lock is already counted for the waiter above, so lock and lock_shared return without
    // touching writer_ or readers_ after waking.
    next->granted = true;
    waiters_.pop_front();
    any = true;
    if (next->writer) break;
  }
  // All waiters share one condition, so each must wake and test its own flag; waking just one
  // could pick a thread that was not granted.
  if (any) changed_.notify_all();
}

void FairSharedMutex::lock() {
  std::unique_lock lock(mutex_);
  if (!writer_ && readers_ == 0 && waiters_.empty()) {
    writer_ = true;
    return;
  }
  Waiter self{true, false};
  waiters_.push_back(&self);
  changed_.wait(lock, [&self] { return self.granted; });
}

void FairSharedMutex::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_waiters();
}

void FairSharedMutex::lock_shared() {
  std::unique_lock lock(mutex_);
  // A queued writer holds back new readers, so a stream of readers cannot starve it. A thread that
  // already holds the lock shared must therefore not take it again: it could wait behind a writer
  // that waits for it.
  if (!writer_ && waiters_.empty()) {
    ++readers_;
    return;
  }
  Waiter self{false, false};
  waiters_.push_back(&self);
  changed_.wait(lock, [&self] { return self.granted; });
}

std::size_t FairSharedMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void FairSharedMutex::unlock_shared() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_waiters();
}

}  // namespace tavolk
