/*
 * Holds threads in wait until a test calls open, while wait_for_arrivals lets the test check
 * first, for a limited time, that enough threads have come.
 */
#include "tavolk/testing/gate.hpp"

namespace tavolk::testing {

void Gate::wait() {
  std::unique_lock lock(mutex_);
  ++arrivals_;
  // Wakes wait_for_arrivals, which sleeps on the same condition variable.
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool Gate::wait_for_arrivals(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kTestPatience, [this, count] { return arrivals_ >= count; });
}

std::size_t Gate::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

}  // namespace tavolk::testing
