// Small helpers the benchmark programs share: environment lookups, a median timer and the
// resources of a program run to its end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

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

// What one program run used: peak resident set, CPU time (user and system), minor page
// faults and wall time. `peak_kib` is -1 when the run could not start or did not exit 0.
struct ProcessUsage {
  long peak_kib = -1;
  double cpu_ms = 0;
  long minor_faults = 0;
  double wall_ms = 0;
};

// Runs the program with exactly these environment variables and its standard output thrown
// away, and waits for its end.
inline ProcessUsage run_measured(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& variables) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> copies = variables;
  std::vector<char*> envp;
  for (auto& variable : copies) envp.push_back(variable.data());
  envp.push_back(nullptr);
  ProcessUsage usage;
  auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return usage;
  int status = 0;
  rusage used{};
  if (wait4(child, &status, 0, &used) != child) return usage;
  usage.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return usage;
  usage.peak_kib = used.ru_maxrss;
  usage.cpu_ms = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000.0 +
                 (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000.0;
  usage.minor_faults = used.ru_minflt;
  return usage;
}

}  // namespace tavolk::bench
