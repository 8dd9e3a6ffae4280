// Small helpers the benchmark programs share: environment lookups, a median timer, and the
// cost of a run (wall time, CPU time, minor page faults) measured beside it.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The medians of one kind of run: wall time, CPU time (user and system) and minor page
// faults. `wall_ms` is -1 when a run failed.
struct RunCost {
  double wall_ms = -1;
  double cpu_ms = 0;
  double minor_faults = 0;
  bool ok() const { return wall_ms >= 0; }
};

// The medians of `runs` calls of `once`, after one warm-up call. CPU time and page faults
// are those of this process (RUSAGE_SELF, every thread) or of the children it waited for
// during the call (RUSAGE_CHILDREN, for a peer that runs as a program of its own).
inline RunCost median_cost(int runs, const std::function<bool()>& once, int who = RUSAGE_SELF) {
  using Clock = std::chrono::steady_clock;
  auto usage = [who] {
    rusage now{};
    getrusage(who, &now);
    return now;
  };
  auto cpu_ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  std::vector<double> walls, cpus, faults;
  if (!once()) return {};  // warm-up
  for (int i = 0; i < runs; ++i) {
    rusage before = usage();
    auto start = Clock::now();
    if (!once()) return {};
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    rusage after = usage();
    cpus.push_back(cpu_ms(after) - cpu_ms(before));
    faults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
  }
  auto median = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {median(walls), median(cpus), median(faults)};
}

// Median wall time in milliseconds of `runs` calls of `once`, after one warm-up call; -1 when
// any call fails.
inline double median_ms(int runs, const std::function<bool()>& once) {
  return median_cost(runs, once).wall_ms;
}

// Prints the header of a cost table: one row per kind of run, then the ratios to a peer.
inline void print_cost_header() {
  std::printf("  %-22s %10s %10s %12s\n", "", "wall ms", "CPU ms", "minor faults");
}

// Prints one row of a cost table.
inline void print_cost(const char* name, const RunCost& cost) {
  std::printf("  %-22s %10.1f %10.1f %12.0f\n", name, cost.wall_ms, cost.cpu_ms, cost.minor_faults);
}

// Prints `name`'s ratios of wall time, CPU time and page faults to `peer`'s ("-" where the
// peer's figure is 0).
inline void print_cost_ratio(const char* name, const RunCost& cost, const RunCost& peer) {
  auto ratio = [](double a, double b) {
    char text[32] = "-";
    if (b > 0) std::snprintf(text, sizeof text, "%.2f", a / b);
    return std::string(text);
  };
  std::printf("  %-22s %10s %10s %12s\n", name, ratio(cost.wall_ms, peer.wall_ms).c_str(),
              ratio(cost.cpu_ms, peer.cpu_ms).c_str(),
              ratio(cost.minor_faults, peer.minor_faults).c_str());
}

}  // namespace tavolk::bench
