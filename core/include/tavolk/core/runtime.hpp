// The runtime of the back end: two thread pools and the locks that commands share.
//
// - `Runtime` owns the worker pool, which runs the samplers' timers, the blocking pool,
//   which runs every blocking client call (the engine contract and the SSH tunnel block
//   their calling thread, so they always run there), and the quick pool, which runs short
//   blocking work that must never queue behind those calls.
// - `OrderedMutex` / `OrderedMutexOf<T>` are the profile lock and the two store locks: one
//   permit, handed to waiters in arrival order, holdable across blocking calls, and released
//   from any thread. Each carries a `LockRank`; in builds with assertions on, taking a lock
//   whose rank is not above every lock the calling thread already holds aborts the process
//   with a message naming both locks, so a wrong order fails in the first test that runs it
//   instead of deadlocking once in a while.
// - `FairSharedMutex` is the registry's sessions lock: readers share it, writers have it
//   alone, waiters are served in arrival order and a waiting writer holds back the readers
//   that come after it. It is only ever held for short synchronous work, never across a wait.
//
// Thread safety: everything here may be used from any thread. A Runtime must outlive every
// object that posts work to it (the session registry and its samplers).
#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavolk {

// Threads of the blocking pool. Engine calls block their thread for as long as the server
// takes (a console statement may run two minutes, a view up to its engine's limit), and
// every open session has a sampler that occupies a thread while its sample is in flight; 64
// threads keep dozens of sessions and their slow requests from starving one another, and
// an idle pool thread costs only its stack's address space.
inline constexpr std::size_t kBlockingThreads = 64;
// Threads of the quick pool: blocking work that never waits on a server or behind another
// request (a cancel, a disconnect, a series snapshot, a profile change). Its own lane keeps
// such work from queueing behind engine calls, however many of those wait for a turn.
inline constexpr std::size_t kQuickThreads = 8;

// A pool whose threads start as work arrives, one more whenever the work posted and not yet
// finished outnumbers them, up to `limit`; they then stay until the pool stops. The program
// starts with none of them (72 idle threads at start-up cost their creation and their stacks'
// first pages before the window can answer).
class GrowingPool {
 public:
  explicit GrowingPool(std::size_t limit) : limit_(limit) {}
  // Stops and joins.
  ~GrowingPool();
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  template <class F>
  void post(F&& task) {
    work_posted();
    asio::post(pool_, [this, task = std::forward<F>(task)]() mutable {
      struct Finished {
        GrowingPool* pool;
        ~Finished() { pool->work_finished(); }
      } finished{this};
      task();
    });
  }
  // Work not yet started is dropped; running work finishes first (at join).
  void stop() { pool_.stop(); }
  void join();
  // The threads started so far.
  std::size_t thread_count();

 private:
  void work_posted();
  void work_finished();

  const std::size_t limit_;
  asio::thread_pool pool_{0};
  std::mutex mutex_;
  std::size_t outstanding_ = 0;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  using Executor = asio::thread_pool::executor_type;

  struct Options {
    std::size_t worker_threads = 0;  // 0: one per processor, at least two
    std::size_t blocking_threads = kBlockingThreads;
    std::size_t quick_threads = kQuickThreads;
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops both pools and joins their threads; work not yet started is dropped, work that is
  // running finishes first.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor worker() { return worker_.get_executor(); }

  // Runs `task` on the worker pool.
  template <class F>
  void spawn(F&& task) {
    asio::post(worker_, std::forward<F>(task));
  }
  // Runs `task` on the blocking pool.
  template <class F>
  void spawn_blocking(F&& task) {
    blocking_.post(std::forward<F>(task));
  }
  // Runs `task` on the quick pool. REQUIRES: the task never waits on a server, nor on work
  // of the blocking pool, for longer than a short, bounded call.
  template <class F>
  void spawn_quick(F&& task) {
    quick_.post(std::forward<F>(task));
  }
  // Runs `task` on the blocking pool and then hands its result to `then` on the worker
  // pool, so a worker task can wait for a blocking call without occupying a worker thread.
  template <class F, class Then>
  void spawn_blocking_then(F&& task, Then&& then) {
    blocking_.post([this, task = std::forward<F>(task), then = std::forward<Then>(then)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        task();
        asio::post(worker_, std::move(then));
      } else {
        asio::post(worker_, [then = std::move(then), result = task()]() mutable {
          then(std::move(result));
        });
      }
    });
  }

 private:
  asio::thread_pool worker_;
  GrowingPool blocking_;
  GrowingPool quick_;
};

// The lock order of the command layer, earliest first. A holder of a lock may only take
// locks of a higher rank.
enum class LockRank : std::uint8_t {
  Profile = 1,           // profile_lock: serialises every change of the profile folder
  SettingsRecovery = 2,  // the settings-recovery context
  ConnectionStore = 3,   // connections.json and the connection list
  QueryStore = 4,        // queries.json and the query library
};
std::string_view lock_rank_name(LockRank rank);

// A mutex with one permit, served in arrival order, that guards no data of its own.
class OrderedMutex {
 public:
  // A held lock. Movable; releasing it (destruction or `unlock`) hands the lock to the next
  // waiter. It may be released on any thread.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock();

   private:
    friend class OrderedMutex;
    Guard(OrderedMutex* mutex, std::thread::id owner) : mutex_(mutex), owner_(owner) {}
    OrderedMutex* mutex_ = nullptr;
    // The thread whose held locks the rank check counts this one among until it is
    // released; the default id when the guard is not counted (async guards, checks off).
    std::thread::id owner_;
  };

  explicit OrderedMutex(LockRank rank) : rank_(rank) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  LockRank rank() const { return rank_; }
  // The number of callers queued for the lock (diagnostics and tests).
  std::size_t waiting() const;

  // Blocks until the lock is this caller's. REQUIRES: the calling thread holds no lock of
  // this rank or a later one (checked when assertions are on).
  Guard lock();

  // Queues for the lock without blocking; `handler(Guard)` runs on `executor` once the lock
  // is the caller's. The order check runs now, against the locks the calling thread holds;
  // the guard handed to the handler belongs to the task, not to a thread, so it is not
  // checked again.
  template <class Executor, class Handler>
  void async_lock(const Executor& executor, Handler&& handler) {
    check_order();
    enqueue([executor, handler = std::forward<Handler>(handler), this]() mutable {
      asio::post(executor, [handler = std::move(handler), this]() mutable {
        handler(Guard(this, std::thread::id()));
      });
    });
  }

 private:
  void check_order() const;
  // Runs `grant` (under the internal mutex) once the lock is the waiter's.
  void enqueue(std::function<void()> grant);
  void release();

  const LockRank rank_;
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// An OrderedMutex over a value of type T: the value is reached only through a guard.
template <class T>
class OrderedMutexOf {
 public:
  class Guard {
   public:
    Guard() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    bool owns_lock() const { return guard_.owns_lock(); }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class OrderedMutexOf;
    Guard(OrderedMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    OrderedMutex::Guard guard_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit OrderedMutexOf(LockRank rank, Args&&... args)
      : mutex_(rank), value_(std::forward<Args>(args)...) {}

  LockRank rank() const { return mutex_.rank(); }

  // As OrderedMutex::lock.
  Guard lock() { return Guard(mutex_.lock(), &value_); }
  // As OrderedMutex::async_lock.
  template <class Executor, class Handler>
  void async_lock(const Executor& executor, Handler&& handler) {
    mutex_.async_lock(executor, [this, handler = std::forward<Handler>(handler)](
                                    OrderedMutex::Guard guard) mutable {
      handler(Guard(std::move(guard), &value_));
    });
  }

 private:
  OrderedMutex mutex_;
  T value_;
};

// A reader-writer lock served in arrival order; a waiting writer holds back the readers
// that arrive after it, so a steady stream of readers cannot starve a disconnect. Meets the
// SharedMutex requirements, so std::shared_lock and std::unique_lock work with it.
class FairSharedMutex {
 public:
  FairSharedMutex() = default;
  FairSharedMutex(const FairSharedMutex&) = delete;
  FairSharedMutex& operator=(const FairSharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // The number of callers queued for the lock (diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool writer = false;
    bool granted = false;
  };
  // REQUIRES: mutex_ held. Grants the longest waiters what the current state allows.
  void grant_waiters();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace tavolk
