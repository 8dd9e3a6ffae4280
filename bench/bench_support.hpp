// Small helpers the benchmark programs share: environment lookups, a median timer, the
// cost of a run (wall time, CPU time, minor page faults) measured beside it, and the
// resources of a program run to its end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavolk::bench {

// The variable's value, or "" when it is not set.
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// This process's TAVOLK_* variables ("NAME=value"), to hand to a re-executed copy of itself.
inline std::vector<std::string> tavolk_variables() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable(*entry);
    if (variable.starts_with("TAVOLK_")) variables.push_back(variable);
  }
  return variables;
}

// The medians of one kind of run: wall time, CPU time (user and system) and minor page
// faults. `wall_ms` is -1 when a run failed.
struct RunCost {
  double wall_ms = -1;
  double cpu_ms = 0;
  double minor_faults = 0;
  bool ok() const { return wall_ms >= 0; }
};

// CPU time (user and system) in milliseconds.
inline double cpu_ms(const rusage& used) {
  return (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000.0 +
         (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000.0;
}

// The medians of several kinds of run measured in turns: each round runs every kind once,
// so that all of them see the same load on a shared machine and their ratios hold even when
// the machine's speed drifts. Each kind has one warm-up call, left out of its figures. CPU
// time and page faults are those of this process (RUSAGE_SELF, every thread) or of the
// children it waited for during the call (RUSAGE_CHILDREN, for a peer that runs as a program
// of its own).
struct Contender {
  std::function<bool()> once;
  int who = RUSAGE_SELF;
};
inline std::vector<RunCost> median_costs_in_turns(int runs, const std::vector<Contender>& kinds) {
  using Clock = std::chrono::steady_clock;
  const std::size_t n = kinds.size();
  std::vector<std::vector<double>> walls(n), cpus(n), faults(n);
  std::vector<bool> failed(n, false);
  for (std::size_t k = 0; k < n; ++k) failed[k] = !kinds[k].once();  // warm-up
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      if (failed[k]) continue;
      rusage before{}, after{};
      getrusage(kinds[k].who, &before);
      auto start = Clock::now();
      if (!kinds[k].once()) {
        failed[k] = true;
        continue;
      }
      walls[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      getrusage(kinds[k].who, &after);
      cpus[k].push_back(cpu_ms(after) - cpu_ms(before));
      faults[k].push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
    }
  }
  auto median = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::vector<RunCost> costs(n);
  for (std::size_t k = 0; k < n; ++k)
    if (!failed[k] && runs > 0) costs[k] = {median(walls[k]), median(cpus[k]), median(faults[k])};
  return costs;
}

// The medians of `runs` calls of `once`, after one warm-up call; `who` as above.
inline RunCost median_cost(int runs, const std::function<bool()>& once, int who = RUSAGE_SELF) {
  return median_costs_in_turns(runs, {{once, who}})[0];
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
  usage.cpu_ms = cpu_ms(used);
  usage.minor_faults = used.ru_minflt;
  return usage;
}

// One program for programs_in_turns: its arguments (the first its path) and its whole
// environment.
struct Program {
  std::vector<std::string> arguments;
  std::vector<std::string> variables;
};

// The medians of `runs` runs of each program, taken in turns through median_costs_in_turns
// (each after one warm-up run, which also fills the page cache): the wall time, CPU time and
// minor page faults of each run's process, and the median of their peak resident sets.
// peak_kib is -1 for a program that failed.
inline std::vector<ProcessUsage> programs_in_turns(int runs, const std::vector<Program>& programs) {
  std::vector<std::vector<long>> peaks(programs.size());
  std::vector<Contender> contenders;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    contenders.push_back({[&programs, &peaks, i, warm = false]() mutable {
                            const ProcessUsage usage =
                                run_measured(programs[i].arguments, programs[i].variables);
                            if (usage.peak_kib < 0) return false;
                            if (warm) peaks[i].push_back(usage.peak_kib);
                            warm = true;
                            return true;
                          },
                          RUSAGE_CHILDREN});
  }
  const std::vector<RunCost> costs = median_costs_in_turns(runs, contenders);
  std::vector<ProcessUsage> usages(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (!costs[i].ok() || peaks[i].empty()) continue;
    std::sort(peaks[i].begin(), peaks[i].end());
    usages[i].peak_kib = peaks[i][peaks[i].size() / 2];
    usages[i].wall_ms = costs[i].wall_ms;
    usages[i].cpu_ms = costs[i].cpu_ms;
    usages[i].minor_faults = static_cast<long>(costs[i].minor_faults);
  }
  return usages;
}

// A figure of a /proc/PID/status file in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
inline long status_kib(const std::string& status_file, const char* field) {
  std::FILE* status = std::fopen(status_file.c_str(), "r");
  if (status == nullptr) return -1;
  const std::string prefix = std::string(field) + ":";
  long value = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::string(line).starts_with(prefix)) {
      value = std::atol(line + prefix.size());
      break;
    }
  }
  std::fclose(status);
  return value;
}

// The same figure of this process.
inline long own_status_kib(const char* field) {
  return status_kib("/proc/self/status", field);
}

// Starts this process's peak resident set (VmHWM) again from what it holds now; false where
// the kernel does not allow it.
inline bool reset_own_peak() {
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr) return false;
  const bool written = std::fputs("5", clear) >= 0;
  return std::fclose(clear) == 0 && written;
}

// This process's peak resident set in KiB; -1 when unreadable.
inline long own_peak_kib() {
  return own_status_kib("VmHWM");
}

// What requests begun at `start` with `before_kib` resident cost once they have ended: the
// peak rise, the CPU time up to and with `give_back` (the free heap returned, as the program
// does after a large answer), and the rise still resident a second later.
struct AfterRequests {
  long peak_kib = 0;
  double cpu_ms = 0;
  long resident_kib = 0;
};
inline AfterRequests after_requests(long before_kib, const rusage& start,
                                    const std::function<void()>& give_back) {
  AfterRequests after;
  after.peak_kib = own_peak_kib() - before_kib;
  give_back();
  rusage end{};
  getrusage(RUSAGE_SELF, &end);
  after.cpu_ms = cpu_ms(end) - cpu_ms(start);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  after.resident_kib = own_status_kib("VmRSS") - before_kib;
  return after;
}

// Runs this program again with `arguments` and the path of a report file after them, and
// reads back what the run wrote there; nothing when the run failed.
inline std::optional<std::string> run_self_for_report(std::vector<std::string> arguments) {
  char report[] = "/tmp/tavolk-bench-XXXXXX";
  const int fd = mkstemp(report);
  if (fd < 0) return std::nullopt;
  close(fd);
  arguments.insert(arguments.begin(), "/proc/self/exe");
  arguments.push_back(report);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  std::optional<std::string> text;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      if (std::FILE* in = std::fopen(report, "r")) {
        text.emplace();
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
          text->append(buffer, n);
        std::fclose(in);
      }
    }
  }
  std::remove(report);
  return text;
}

// run_self_for_report for a run that reports one number (its own_peak_kib, say: wait4's
// figure would count the pages it shared with this process until it ran the program again);
// -1 when the run failed.
inline long run_self_for_number(std::vector<std::string> arguments) {
  const std::optional<std::string> text = run_self_for_report(std::move(arguments));
  long number = -1;
  if (!text || std::sscanf(text->c_str(), "%ld", &number) != 1) return -1;
  return number;
}

// The re-executed run's side: writes `number` into the report file; the exit status.
inline int write_number(const char* report, long number) {
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%ld\n", number);
  return std::fclose(out) == 0 ? 0 : 1;
}

// One way to make an answer, for compare_paths: its name in the table, one run of it in
// this process, and the arguments that make a re-executed copy of this program run it once
// and report its peak (the report file's path is added after them).
struct AnswerPath {
  const char* name;
  std::function<bool()> once;
  std::vector<std::string> child_arguments;
};

// Prints `title`, then the medians of `runs` runs of the peer and of the path taken in turns
// and measured on the calling thread (wall time, CPU time, minor page faults), and the median
// peak resident set of up to five re-executed runs of each, also in turns, with the path's
// ratios to the peer. The exit status: 1 when a run failed.
inline int compare_paths(const std::string& title, const AnswerPath& peer, const AnswerPath& path,
                         int runs) {
  const std::vector<RunCost> costs =
      median_costs_in_turns(runs, {{peer.once, RUSAGE_THREAD}, {path.once, RUSAGE_THREAD}});
  const RunCost& peer_cost = costs[0];
  const RunCost& path_cost = costs[1];
  std::vector<long> peer_peaks, path_peaks;
  for (int i = 0; i < std::min(runs, 5); ++i) {
    peer_peaks.push_back(run_self_for_number(peer.child_arguments));
    path_peaks.push_back(run_self_for_number(path.child_arguments));
  }
  auto median_peak = [](std::vector<long> peaks) {
    std::sort(peaks.begin(), peaks.end());
    return peaks.front() < 0 ? -1 : peaks[peaks.size() / 2];
  };
  const long peer_peak = median_peak(peer_peaks);
  const long path_peak = median_peak(path_peaks);
  if (!peer_cost.ok() || !path_cost.ok() || peer_peak < 0 || path_peak < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("%s; medians of %d runs taken in turns\n", title.c_str(), runs);
  print_cost_header();
  const std::string peer_name = std::string(peer.name) + " (peer)";
  print_cost(peer_name.c_str(), peer_cost);
  print_cost(path.name, path_cost);
  const std::string ratio_name = std::string(path.name) + " / peer";
  print_cost_ratio(ratio_name.c_str(), path_cost, peer_cost);
  std::printf(
      "  peak resident set of a run in a process of its own: %s %.1f MiB, %s %.1f MiB "
      "(%.2f x)\n",
      peer.name, peer_peak / 1024.0, path.name, path_peak / 1024.0,
      static_cast<double>(path_peak) / static_cast<double>(peer_peak));
  return 0;
}

}  // namespace tavolk::bench
