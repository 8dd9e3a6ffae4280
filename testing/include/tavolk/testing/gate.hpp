// Gate: holds a fake call at a chosen point until the test lets it through, so that tests
// of races (a connect still opening while its connection is deleted, a sample in flight
// while the session is removed) are deterministic instead of timed.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tavolk::testing {

// How long a test waits for something that should happen at once before it gives up and
// fails instead of hanging the test run.
inline constexpr std::chrono::seconds kTestPatience{30};

class Gate {
 public:
  // Blocks the caller until the gate is open; counts the caller as arrived.
  void wait();
  // Lets every waiting and every later caller through.
  void open();
  // Blocks until at least `count` callers have arrived; false when that took longer than
  // kTestPatience.
  bool wait_for_arrivals(std::size_t count);
  std::size_t arrivals() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t arrivals_ = 0;
};

// Waits until `condition()` holds, checking it whenever `poll` elapses; false when it did
// not hold within kTestPatience.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + kTestPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tavolk::testing
