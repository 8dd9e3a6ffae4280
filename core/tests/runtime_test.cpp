/*
 * Tests the locks, the thread pool and the runtime that runs tasks on them. The concurrent tests
 * force one interleaving at a time: they park threads or tasks on a held lock or a closed gate,
 * poll a counter such as waiting() until the arrivals are known, and only then release them and
 * check who ran and in what order. Results from other threads are read after a join, a future or a
 * poll has shown the work to be done. Lock rank violations end the process, so they run as death
 * tests, and only in builds with assertions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavolk/core/runtime.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk {
namespace {

using testing::eventually;

TEST(OrderedMutex, AsyncWaitersAreServedInArrivalOrder) {
  Runtime runtime(Runtime::Options{4, 2});
  OrderedMutex mutex(LockRank::Profile);
  std::mutex order_mutex;
  std::vector<int> order;
  std::promise<void> all_done;

  // Held by another thread, so that this one may queue for it without breaking the order.
  OrderedMutex::Guard held;
  // The join finishes the assignment to held before the loop below queues anything.
  std::thread([&] { held = mutex.lock(); }).join();
  for (int i = 1; i <= 5; ++i) {
    mutex.async_lock(runtime.worker(), [&, i](OrderedMutex::Guard guard) {
      ASSERT_TRUE(guard.owns_lock());
      std::lock_guard lock(order_mutex);
      order.push_back(i);
      // With order kept, the fifth waiter is the last, so its promise may end the test's wait.
      // Served early, it could wake the test while order is still short.
      if (i == 5) all_done.set_value();
    });
  }
  // async_lock returns without blocking, so one thread can queue all five while the lock is held.
  EXPECT_EQ(mutex.waiting(), 5u);
  held.unlock();
  all_done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(OrderedMutex, BlockingWaitersAreServedInArrivalOrderAndGuardsCrossThreads) {
  OrderedMutex mutex(LockRank::QueryStore);
  std::mutex order_mutex;
  std::vector<int> order;
  OrderedMutex::Guard held = mutex.lock();
  std::vector<std::thread> threads;
  for (int i = 1; i <= 3; ++i) {
    threads.emplace_back([&, i] {
      OrderedMutex::Guard guard = mutex.lock();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next thread starts only once this one is queued, so arrival order is known.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i); }));
  }
  // The guard taken here is released by another thread.
  std::thread([guard = std::move(held)]() mutable { guard.unlock(); }).join();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // The lock is free again and this thread holds nothing, so any rank may be taken.
  OrderedMutex earlier(LockRank::Profile);
  // Profile comes before QueryStore in the fixed order, so with assertions on this would abort if
  // the unlock on the other thread had left QueryStore recorded against this one.
  OrderedMutex::Guard first = earlier.lock();
  OrderedMutex::Guard again = mutex.lock();
  EXPECT_TRUE(again.owns_lock());
}

TEST(OrderedMutex, DataIsReachedThroughTheGuard) {
  OrderedMutexOf<std::vector<std::string>> store(LockRank::ConnectionStore);
  {
    // The inner scope ends this guard before the second lock; otherwise the thread would ask for a
    // lock it already holds.
    auto guard = store.lock();
    guard->push_back("a");
  }
  auto guard = store.lock();
  EXPECT_EQ(*guard, (std::vector<std::string>{"a"}));
}

TEST(OrderedMutex, TheFixedOrderIsAccepted) {
  OrderedMutex profile(LockRank::Profile);
  OrderedMutex recovery(LockRank::SettingsRecovery);
  OrderedMutex connections(LockRank::ConnectionStore);
  OrderedMutex queries(LockRank::QueryStore);
  {
    auto a = profile.lock();
    auto b = connections.lock();
    auto c = queries.lock();
  }
  {
    // Skipping locks is fine; so is taking an earlier one after the later was released.
    auto c = queries.lock();
    // Without this unlock the next line would take Profile while holding QueryStore, an order the
    // death tests below expect to abort.
    c.unlock();
    auto a = profile.lock();
    auto r = recovery.lock();
  }
}

#ifdef NDEBUG
TEST(OrderedMutexDeathTest, WrongOrderAborts) {
  GTEST_SKIP() << "lock ranks are checked only with assertions on";
}
#else
TEST(OrderedMutexDeathTest, WrongOrderAborts) {
  // The threadsafe style runs the binary again for the child instead of going on from a bare fork,
  // which matters because the last case starts a Runtime with threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    LockRank held;
    LockRank taken;
    const char* message;
  };
  // Two pairs go backwards and one is equal: two different locks of the same rank may not be held
  // together either.
  const Case cases[] = {
      {LockRank::ConnectionStore, LockRank::Profile,
       "lock order violated: taking profile_lock while holding ConnectionStore"},
      {LockRank::QueryStore, LockRank::ConnectionStore,
       "lock order violated: taking ConnectionStore while holding QueryStore"},
      {LockRank::QueryStore, LockRank::QueryStore,
       "lock order violated: taking QueryStore while holding QueryStore"},
  };
  for (const Case& c : cases) {
    // The abort happens in a child process, so the loop goes on, and the message is matched
    // against the child's stderr.
    EXPECT_DEATH(
        {
          OrderedMutex held(c.held);
          OrderedMutex taken(c.taken);
          auto guard = held.lock();
          auto second = taken.lock();
        },
        c.message);
  }
  // An async request is checked against what the requesting thread holds.
  EXPECT_DEATH(
      {
        Runtime runtime(Runtime::Options{1, 1});
        OrderedMutex queries(LockRank::QueryStore);
        OrderedMutex profile(LockRank::Profile);
        auto guard = queries.lock();
        profile.async_lock(runtime.worker(), [](OrderedMutex::Guard) {});
      },
      "taking profile_lock while holding QueryStore");
}
#endif

TEST(FairSharedMutex, AWaitingWriterHoldsBackLaterReaders) {
  FairSharedMutex mutex;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard lock(order_mutex);
    order.push_back(who);
  };

  mutex.lock_shared();
  mutex.lock_shared();  // readers share the lock while no writer waits
  mutex.unlock_shared();
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    note("writer");
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  std::thread reader([&] {
    std::shared_lock lock(mutex);
    note("reader");
  });
  // This is the point of the test: the lock is held only shared, yet the new reader is counted as
  // waiting. A lock that preferred readers would let it in and the count would stay at 1.
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  // Two shared holds were taken and one given back, so this releases the last one and lets the
  // writer in.
  mutex.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(FairSharedMutex, ReadersQueuedBehindAWriterEnterTogether) {
  FairSharedMutex mutex;
  mutex.lock();
  testing::Gate both_inside;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      std::shared_lock lock(mutex);
      both_inside.wait();  // returns only when both readers hold the lock at once
    });
  }
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  mutex.unlock();
  // If readers entered one at a time, the first would stop at the closed gate with the lock held
  // and the second would never arrive.
  ASSERT_TRUE(both_inside.wait_for_arrivals(2));
  both_inside.open();
  for (std::thread& reader : readers) reader.join();
}

TEST(GrowingPool, StartsThreadsOnlyAsConcurrentWorkNeedsThemUpToItsLimit) {
  struct Case {
    std::size_t limit;
    std::size_t tasks;
  };
  // Three tasks under a limit of 8 need three threads. Five under a limit of 2 use two threads
  // while three tasks queue, and a limit of 1 runs them one after another.
  for (const Case c : {Case{8, 3}, Case{2, 5}, Case{1, 3}}) {
    SCOPED_TRACE(c.limit);
    GrowingPool pool(c.limit);
    EXPECT_EQ(pool.thread_count(), 0u);
    testing::Gate gate;
    std::atomic<std::size_t> done{0};
    for (std::size_t i = 0; i < c.tasks; ++i) {
      pool.post([&] {
        gate.wait();
        ++done;
      });
    }
    const std::size_t running = std::min(c.limit, c.tasks);
    // Every task the limit allows runs at once, each on a thread of its own.
    ASSERT_TRUE(gate.wait_for_arrivals(running));
    EXPECT_EQ(pool.thread_count(), running);
    gate.open();
    // gate and done are destroyed before pool, so the test waits for the last increment before it
    // lets them go.
    ASSERT_TRUE(eventually([&] { return done == c.tasks; }));
  }
}

TEST(Runtime, BlockingResultsComeBackOnTheWorkerPool) {
  Runtime runtime(Runtime::Options{2, 2});
  std::promise<std::pair<int, std::thread::id>> answer;
  std::thread::id blocking_thread;
  // The first callable's return value is handed to the second. blocking_thread is a plain
  // variable, which works because it is written before the promise is set and read after the
  // future is ready.
  runtime.spawn_blocking_then(
      [&] {
        blocking_thread = std::this_thread::get_id();
        return 42;
      },
      [&](int value) {
        answer.set_value({value, std::this_thread::get_id()});
      });
  auto [value, worker_thread] = answer.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker_thread, blocking_thread);

  std::promise<void> done;
  runtime.spawn([&] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace
}  // namespace tavolk
