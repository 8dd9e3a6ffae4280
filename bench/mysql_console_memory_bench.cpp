// Peak memory of one MySQL console run over 1000 rows of 1 MB each, against `mariadb
// --batch --quick` (which reads row by row too) running the same query with its output
// thrown away, the two taken in turns. Each run is a process of its own (this program
// re-executes itself for the engine's side); peak resident set, CPU time and minor page
// faults come from wait4, and the medians are printed. The
// goal for the engine is below 64 MiB: the console keeps at most 8 MiB of results, reads
// row by row and kills the statement once the budget is spent.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR mariadb`.
// Options: --runs N (default 3).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/mysql/mysql.hpp"

namespace {

using tavolk::bench::env;
using tavolk::bench::ProcessUsage;

constexpr const char* kQuery = "SELECT seq, REPEAT('x', 1000000) FROM seq_1_to_1000";
constexpr long kGoalKiB = 64 * 1024;

// The engine's side, in its own process: connect, run the query once, write the JSON.
int engine_run() {
  tavolk::ConnectionConfig config;
  config.engine = tavolk::EngineKind::Mysql;
  config.host = env("TAVOLK_MARIADB_HOST");
  config.port = static_cast<std::uint16_t>(std::stoi(env("TAVOLK_MARIADB_PORT")));
  config.username = env("TAVOLK_MARIADB_ADMIN_USER");
  config.database = env("TAVOLK_MARIADB_DATABASE");
  config.tls = tavolk::TlsMode::Require;
  tavolk::mysql::MysqlConnector connector(tavolk::mysql::TrustStore{env("TAVOLK_TEST_CA")});
  auto session = connector.connect(config, env("TAVOLK_MARIADB_ADMIN_PASSWORD"), std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n",
                 tavolk::core_error_display(session.error()).c_str());
    return 1;
  }
  auto output = (*session)->run_console_answer(kQuery);
  if (!output) {
    std::fprintf(stderr, "run failed: %s\n", tavolk::core_error_display(output.error()).c_str());
    return 1;
  }
  std::fprintf(stderr, "engine answer: %zu bytes of JSON\n", output->text.size());
  return 0;
}

void print_row(const char* side, const ProcessUsage& usage) {
  std::printf("%-10s %12.1f %12.1f %14ld %12.1f\n", side, usage.peak_kib / 1024.0, usage.cpu_ms,
              usage.minor_faults, usage.wall_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine-run") return engine_run();
  if (env("TAVOLK_MARIADB_PORT").empty() || env("TAVOLK_TEST_CA").empty()) {
    std::puts(
        "mysql console memory bench: skipped (TAVOLK_MARIADB_* not set; start scripts/services)");
    return 0;
  }
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  const std::vector<ProcessUsage> usages = tavolk::bench::programs_in_turns(
      runs, {{{"/proc/self/exe", "--engine-run"}, tavolk::bench::tavolk_variables()},
             {{"/usr/bin/mariadb", "--no-defaults", "--batch", "--quick", "--protocol=TCP", "-h",
               env("TAVOLK_MARIADB_HOST"), "-P", env("TAVOLK_MARIADB_PORT"), "-u",
               env("TAVOLK_MARIADB_ADMIN_USER"), "-D", env("TAVOLK_MARIADB_DATABASE"),
               "--ssl-ca=" + env("TAVOLK_TEST_CA"), "--ssl-verify-server-cert", "-e", kQuery},
              {"MYSQL_PWD=" + env("TAVOLK_MARIADB_ADMIN_PASSWORD"), "PATH=/usr/bin:/bin"}}});
  const ProcessUsage& engine = usages[0];
  const ProcessUsage& client = usages[1];
  if (engine.peak_kib < 0 || client.peak_kib < 0) {
    std::fprintf(stderr, "a run failed (engine %ld KiB, mariadb %ld KiB)\n", engine.peak_kib,
                 client.peak_kib);
    return 1;
  }
  std::printf(
      "mysql console memory: a run of 1000 rows x 1 MB, medians of %d runs taken in turns\n", runs);
  std::printf("%-10s %12s %12s %14s %12s\n", "", "peak MiB", "CPU ms", "minor faults", "wall ms");
  print_row("engine", engine);
  print_row("mariadb", client);
  std::printf("engine/mariadb peak %.3f; goal below %ld MiB: %s\n",
              static_cast<double>(engine.peak_kib) / static_cast<double>(client.peak_kib),
              kGoalKiB / 1024, engine.peak_kib < kGoalKiB ? "within the goal" : "OVER THE GOAL");
  return engine.peak_kib < kGoalKiB ? 0 : 1;
}
