// The ClickHouse console against its peer: one console input whose answer is the table's
// 1000 rows (and the one that marks it truncated) of numbers, texts with escapes, hashes and
// arrays, run by our engine up to the JSON text the interface receives, and by the same
// HTTP request with the same HTTP client (the body read under the cap, nothing converted).
// Beside them, the path the console took before: the body read into a value tree, the table
// built from it and written. The three run in turns. Reports the medians of each (wall time,
// CPU time and minor page faults per run), the most one run held above what the process
// held before it, and the ratios of the engine and of the value tree to the raw request.
//
// Runs under the program's heap rules (app/process_memory.hpp) where the shell's services
// are built. Needs the test server: source DIR/services.env after `scripts/services start
// DIR clickhouse`. Options: --runs N (default 21).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "console_reference.hpp"
#include "safe_mode.hpp"
#include "session.hpp"
#include "tavolk/clickhouse/clickhouse.hpp"
#include "transport.hpp"
#if TAVOLK_BENCH_HEAP_RULES
#include "process_memory.hpp"
#endif

namespace {

using tavolk::bench::env;
using tavolk::bench::median_costs_in_turns;
using tavolk::bench::print_cost;
using tavolk::bench::print_cost_header;
using tavolk::bench::print_cost_ratio;
using tavolk::bench::RunCost;

constexpr const char* kInput =
    "SELECT number, concat('/rows/', toString(number), ' \"q\"') AS path, number * 1.5 AS half, "
    "hex(MD5(toString(number))) AS hash, [number, number + 1] AS pair, "
    "arrayStringConcat(arrayMap(i -> hex(MD5(toString(number + i))), range(16))) AS wide "
    "FROM system.numbers LIMIT 5000";

// A run that also notes the most it held above what the process held before it.
std::function<bool()> with_peak(std::function<bool()> once, double& peak_mib) {
  return [once = std::move(once), &peak_mib] {
    const bool reset = tavolk::bench::reset_own_peak();
    const long before = tavolk::bench::own_status_kib("VmRSS");
    if (!once()) return false;
    const long peak = tavolk::bench::own_status_kib("VmHWM");
    if (reset && before >= 0 && peak >= 0) peak_mib = std::max(peak_mib, (peak - before) / 1024.0);
    return true;
  };
}

}  // namespace

int main(int argc, char** argv) {
#if TAVOLK_BENCH_HEAP_RULES
  // The program's heap rules: an answer of 1 MiB or more gets pages of its own, and glibc's
  // moving threshold (which makes a run's page faults depend on the runs before it) is off.
  tavolk::app::bound_heap_arenas();
#endif
  int runs = 21;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  if (env("TAVOLK_CLICKHOUSE_HTTP_PORT").empty()) {
    std::puts(
        "clickhouse console bench: skipped (TAVOLK_CLICKHOUSE_* not set; start "
        "scripts/services)");
    return 0;
  }
  tavolk::ConnectionConfig config;
  config.name = "bench";
  config.engine = tavolk::EngineKind::Clickhouse;
  config.host = env("TAVOLK_CLICKHOUSE_HOST");
  config.port = static_cast<std::uint16_t>(std::atoi(env("TAVOLK_CLICKHOUSE_HTTP_PORT").c_str()));
  config.username = env("TAVOLK_CLICKHOUSE_USER");
  const std::string password = env("TAVOLK_CLICKHOUSE_PASSWORD");

  auto session = tavolk::clickhouse::ClickHouseConnector().connect(config, password, std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n",
                 tavolk::core_error_display(session.error()).c_str());
    return 1;
  }
  // The peer sends what the console sends, over an endpoint of its own client.
  const auto& probed = static_cast<tavolk::clickhouse::ClickHouseSession&>(**session);
  auto statement = tavolk::clickhouse::safe_mode_check(kInput, probed.table_functions());
  auto endpoint = tavolk::clickhouse::build_endpoint(config, std::nullopt, {});
  if (!statement || !endpoint) {
    std::fprintf(stderr, "the bench's statement or endpoint was refused\n");
    return 1;
  }
  endpoint->user = *config.username;
  endpoint->password = password;
  endpoint->database = "default";

  std::size_t answer_bytes = 0;
  std::size_t body_bytes = 0;
  double engine_peak = -1, raw_peak = -1, tree_peak = -1;
  auto engine = [&] {
    auto answer = (*session)->run_console_answer(kInput);
    if (!answer || answer->error || answer->rows != 1000) return false;
    answer_bytes = answer->text.size();
    return true;
  };
  auto raw = [&] {
    auto body = tavolk::clickhouse::query_body(*endpoint, *statement, {}, std::nullopt);
    if (!body) return false;
    body_bytes = body->size();
    return true;
  };
  auto tree = [&] {
    auto body = tavolk::clickhouse::query_body(*endpoint, *statement, {}, std::nullopt);
    return body && tavolk::clickhouse::testing::reference_answer(*body, 0).has_value();
  };
  const std::vector<RunCost> costs = median_costs_in_turns(
      runs,
      {{with_peak(engine, engine_peak)}, {with_peak(raw, raw_peak)}, {with_peak(tree, tree_peak)}});
  for (const RunCost& cost : costs)
    if (!cost.ok()) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }

  std::printf(
      "clickhouse console: 1000 rows of 6 columns (body %zu bytes, answer %zu bytes), "
      "medians of %d runs taken in turns\n",
      body_bytes, answer_bytes, runs);
  print_cost_header();
  print_cost("engine", costs[0]);
  print_cost("raw HTTP request", costs[1]);
  print_cost("value tree (before)", costs[2]);
  print_cost_ratio("engine/raw", costs[0], costs[1]);
  print_cost_ratio("value tree/raw", costs[2], costs[1]);
  print_cost_ratio("engine/value tree", costs[0], costs[2]);
  std::printf("  %-22s %10s\n", "", "peak MiB");
  for (auto [name, peak] :
       {std::pair{"engine", engine_peak}, std::pair{"raw HTTP request", raw_peak},
        std::pair{"value tree (before)", tree_peak}})
    std::printf("  %-22s %10.1f\n", name, peak);
  return 0;
}
