// Peak memory of one ClickHouse console run on an answer just under the 8 MiB cap (about
// 1.2 million rows of [0], as a hostile or careless server may send), beside its peer: the
// same run on a one-row answer, the two taken in turns. Each run is a process of its own
// (this program re-executes itself): its CPU time and minor page faults are those of the child
// this process waited for, its peak resident set its own VmHWM (wait4's figure would count
// this process's pages, which the spawned child shares until it runs the program again); the
// fake server runs in this process. The goal: the 8 MiB answer costs the run a small multiple
// of the cap above its peer, not a tree of every row.
//
// Options: --runs N (default 3).
#include <sys/resource.h>

#include <algorithm>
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

namespace {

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
      const long peak =
          tavolk::bench::run_self_for_number({"--engine-run", std::to_string(fake.port()), input});
      if (peak < 0) return false;
      if (warm) peaks.push_back(peak);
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
