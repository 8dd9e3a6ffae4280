// Peak memory of one PostgreSQL console run over 1000 rows of 1 MB each, against psql
// running the same query with its output thrown away, the two taken in turns. Each run is a
// process of its own (this program re-executes itself for the engine's side), and the peak
// resident set of that process is read from wait4, with its CPU time and minor page faults. The
// goal for the engine is below 64 MB: the console keeps at most 8 MiB of results and reads the rest
// row by row.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR postgres`.
// Options: --runs N (default 3).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/postgres/postgres.hpp"

namespace {

using tavolk::bench::env;

constexpr const char* kQuery = "SELECT g, repeat('x', 1000000) FROM generate_series(1, 1000) g";
constexpr long kGoalKiB = 64 * 1024;

// The engine's side, in its own process: connect, run the query once, write the JSON.
int engine_run() {
  tavolk::ConnectionConfig config;
  config.host = env("TAVOLK_PG_HOST");
  config.port = static_cast<std::uint16_t>(std::stoi(env("TAVOLK_PG_PORT")));
  config.username = env("TAVOLK_PG_ADMIN_USER");
  config.database = env("TAVOLK_PG_PLAIN_DATABASE");
  config.tls = tavolk::TlsMode::Require;
  tavolk::postgres::PostgresConnector connector(
      tavolk::postgres::TrustStore{env("TAVOLK_TEST_CA")});
  auto session = connector.connect(config, env("TAVOLK_PG_ADMIN_PASSWORD"), std::nullopt);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine-run") return engine_run();
  if (env("TAVOLK_PG_PORT").empty() || env("TAVOLK_TEST_CA").empty()) {
    std::puts(
        "postgres console memory bench: skipped (TAVOLK_PG_* not set; start scripts/services)");
    return 0;
  }
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  std::string conninfo = "host=" + env("TAVOLK_PG_HOST") + " port=" + env("TAVOLK_PG_PORT") +
                         " user=" + env("TAVOLK_PG_ADMIN_USER") +
                         " dbname=" + env("TAVOLK_PG_PLAIN_DATABASE") +
                         " sslmode=verify-full sslrootcert=" + env("TAVOLK_TEST_CA");
  const std::vector<tavolk::bench::ProcessUsage> usages = tavolk::bench::programs_in_turns(
      runs, {{{"/proc/self/exe", "--engine-run"}, tavolk::bench::tavolk_variables()},
             {{"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", conninfo,
               "-c", kQuery, "-o", "/dev/null"},
              {"PGPASSWORD=" + env("TAVOLK_PG_ADMIN_PASSWORD"), "PATH=/usr/bin:/bin"}}});
  const tavolk::bench::ProcessUsage& engine_cost = usages[0];
  const tavolk::bench::ProcessUsage& psql_cost = usages[1];
  const long engine = engine_cost.peak_kib;
  const long psql = psql_cost.peak_kib;
  if (engine < 0 || psql < 0) {
    std::fprintf(stderr, "a run failed (engine %ld KiB, psql %ld KiB)\n", engine, psql);
    return 1;
  }
  std::printf(
      "postgres console memory: a run of 1000 rows x 1 MB, medians of %d runs taken in turns\n",
      runs);
  std::printf("%14s %14s %14s %12s\n", "engine MiB", "psql MiB", "engine/psql", "goal MiB");
  std::printf("%14.1f %14.1f %14.3f %12ld   %s\n", engine / 1024.0, psql / 1024.0,
              static_cast<double>(engine) / static_cast<double>(psql), kGoalKiB / 1024,
              engine < kGoalKiB ? "within the goal" : "OVER THE GOAL");
  std::printf("%14s %14s %14s\n", "", "CPU ms", "minor faults");
  std::printf("%14s %14.1f %14ld\n", "engine", engine_cost.cpu_ms, engine_cost.minor_faults);
  std::printf("%14s %14.1f %14ld\n", "psql", psql_cost.cpu_ms, psql_cost.minor_faults);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%14s %14.2f %14.2f\n", "engine/psql", ratio(engine_cost.cpu_ms, psql_cost.cpu_ms),
              ratio(static_cast<double>(engine_cost.minor_faults),
                    static_cast<double>(psql_cost.minor_faults)));
  return engine < kGoalKiB ? 0 : 1;
}
