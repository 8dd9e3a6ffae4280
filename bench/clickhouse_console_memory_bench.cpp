// Peak memory of one ClickHouse console run on an answer just under the 8 MiB cap (about
// 1.2 million rows of [0], as a hostile or careless server may send), beside its peer: the
// same run on a one-row answer, the two taken in turns. Each run is a process of its own
// (this program re-executes itself): its CPU time and minor page faults come from wait4, its peak
// resident set from its own VmHWM (wait4's figure would count this process's pages, which the
// spawned child shares until it runs the program again); the fake server runs in this process. The
// goal: the 8 MiB answer costs the run a small multiple of the cap above its peer, not a tree of
// every row.
//
// Options: --runs N (default 3).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "fake_clickhouse.hpp"
#include "tavolk/clickhouse/clickhouse.hpp"
#include "tavolk/core/json/write.hpp"
#include "transport.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tavolk::clickhouse::testing::compact_body;
using tavolk::clickhouse::testing::FakeClickHouse;
using tavolk::clickhouse::testing::ok;

constexpr const char* kBigInput = "SELECT n FROM many";
constexpr const char* kSmallInput = "SELECT n FROM one";
constexpr double kCapMiB = static_cast<double>(tavolk::clickhouse::kMaxResponseBytes) / (1 << 20);
constexpr double kGoalTimesCap = 4.0;

std::string wrapped(const char* input) {
  return std::string("SELECT * FROM (\n") + input + "\n) LIMIT 1001";
}

// A JSONCompact body of [0] rows, as large as the cap allows.
std::string big_body() {
  const std::string head = compact_body({{"n", "UInt8"}}, {"[0]"});
  const std::string row = ",\n\t\t[0]";
  const std::size_t at = head.find("[0]") + 3;
  std::string body = head.substr(0, at);
  const std::size_t tail = head.size() - at + 16;  // the row count grows by a few digits
  std::size_t rows = 1;
  while (body.size() + row.size() + tail < tavolk::clickhouse::kMaxResponseBytes) {
    body += row;
    ++rows;
  }
  body += "\n\t],\n\n\t\"rows\": " + std::to_string(rows) + "\n}\n";
  return body;
}

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
  long minor_faults = 0;
};

// Runs this program's engine side on `input`; false when it failed.
bool run_child(std::uint16_t port, const char* input, Run& run) {
  const std::string port_text = std::to_string(port);
  char report[] = "/tmp/tavolk-bench-clickhouse-XXXXXX";
  const int report_fd = mkstemp(report);
  if (report_fd < 0) return false;
  close(report_fd);
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"),
                             const_cast<char*>("--engine-run"),
                             const_cast<char*>(port_text.c_str()),
                             const_cast<char*>(input),
                             report,
                             nullptr};
  const auto started = Clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return false;
  std::FILE* figures = std::fopen(report, "r");
  long peak = -1;
  if (figures != nullptr) {
    if (std::fscanf(figures, "%ld", &peak) != 1) peak = -1;
    std::fclose(figures);
  }
  std::remove(report);
  if (peak < 0) return false;
  run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const auto ms = [](timeval t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  run.peak_kib = peak;
  run.minor_faults = usage.ru_minflt;
  return true;
}

// The engine's side, in its own process: connect, run the input once, write the JSON, and
// put its peak resident set into the file `report`.
int engine_run(std::uint16_t port, const char* input, const char* report) {
  tavolk::ConnectionConfig config;
  config.name = "bench";
  config.engine = tavolk::EngineKind::Clickhouse;
  config.host = "127.0.0.1";
  config.port = port;
  auto session = tavolk::clickhouse::ClickHouseConnector().connect(config, "", std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n",
                 tavolk::core_error_display(session.error()).c_str());
    return 1;
  }
  auto output = (*session)->run_console(input);
  if (!output) {
    std::fprintf(stderr, "run failed: %s\n", tavolk::core_error_display(output.error()).c_str());
    return 1;
  }
  const std::string text = tavolk::json::write(*output);
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr || text.empty()) return 1;
  std::fprintf(out, "%ld\n", tavolk::bench::own_status_kib("VmHWM"));
  return std::fclose(out) == 0 ? 0 : 1;
}

long median_of(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--engine-run")
    return engine_run(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  int runs = 3;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));

  FakeClickHouse fake;
  fake.readable({"tables", "parts", "processes", "metrics", "events"});
  const std::string body = big_body();
  fake.answer(wrapped(kBigInput), ok(body));
  fake.answer(wrapped(kSmallInput), ok(compact_body({{"n", "UInt8"}}, {"[0]"})));

  // The two in turns; each run's peak as its process reported it, the warm-up's left out.
  std::vector<long> big_peaks, small_peaks;
  auto side = [&](const char* input, std::vector<long>& peaks) {
    return [&fake, input, &peaks, warm = false]() mutable {
      Run run;
      if (!run_child(fake.port(), input, run)) return false;
      if (warm) peaks.push_back(run.peak_kib);
      warm = true;
      return true;
    };
  };
  const std::vector<tavolk::bench::RunCost> costs = tavolk::bench::median_costs_in_turns(
      runs, {{side(kBigInput, big_peaks), RUSAGE_CHILDREN},
             {side(kSmallInput, small_peaks), RUSAGE_CHILDREN}});
  if (!costs[0].ok() || !costs[1].ok()) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf(
      "clickhouse console memory: one run on a %.2f MiB answer of [0] rows (cap %.0f MiB)"
      " beside one on a one-row answer; medians of %d runs taken in turns\n",
      static_cast<double>(body.size()) / (1 << 20), kCapMiB, runs);
  std::printf("%-12s %10s %10s %12s %10s\n", "answer", "peak MiB", "CPU ms", "minor faults",
              "wall ms");
  const long big_peak = median_of(big_peaks), small_peak = median_of(small_peaks);
  for (const auto& [name, peak, cost] :
       {std::tuple{"8 MiB", big_peak, costs[0]}, std::tuple{"one row", small_peak, costs[1]}})
    std::printf("%-12s %10.1f %10.0f %12.0f %10.0f\n", name, peak / 1024.0, cost.cpu_ms,
                cost.minor_faults, cost.wall_ms);
  const double extra_mib = static_cast<double>(big_peak - small_peak) / 1024.0;
  const double times_cap = extra_mib / kCapMiB;
  std::printf("the 8 MiB answer's extra peak: %.1f MiB = %.2f x the cap (goal below %.0f x)  %s\n",
              extra_mib, times_cap, kGoalTimesCap,
              times_cap < kGoalTimesCap ? "within the goal" : "OVER THE GOAL");
  return times_cap < kGoalTimesCap ? 0 : 1;
}
