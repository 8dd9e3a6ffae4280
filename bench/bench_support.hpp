// Small helpers the benchmark programs share: environment lookups and a median timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tavolk::bench {

// The variable's value, or "" when it is not set.
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Median wall time in milliseconds of `runs` calls of `once`, after one warm-up call; -1 when
// any call fails.
inline double median_ms(int runs, const std::function<bool()>& once) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  if (!once()) return -1;  // warm-up
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!once()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace tavolk::bench
