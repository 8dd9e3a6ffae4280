// Peak memory of one PostgreSQL console run over 1000 rows of 1 MB each, against psql
// running the same query with its output thrown away. Each side runs in a process of its
// own (this program re-executes itself for the engine's side), and the peak resident set
// of that process is read from wait4. The goal for the engine is below 64 MB: the console
// keeps at most 8 MiB of results and reads the rest row by row.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR postgres`.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/postgres/postgres.hpp"

extern char** environ;

namespace {

using tavolk::bench::env;

constexpr const char* kQuery = "SELECT g, repeat('x', 1000000) FROM generate_series(1, 1000) g";
constexpr long kGoalKiB = 64 * 1024;

// Runs the program and answers its peak resident set in KiB, or -1 when it failed.
long peak_kib(const std::vector<std::string>& arguments,
              const std::vector<std::string>& variables) {
  return tavolk::bench::run_measured(arguments, variables).peak_kib;
}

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
  auto output = (*session)->run_console(kQuery);
  if (!output) {
    std::fprintf(stderr, "run failed: %s\n", tavolk::core_error_display(output.error()).c_str());
    return 1;
  }
  std::string text = tavolk::json::write(*output);
  std::fprintf(stderr, "engine answer: %zu bytes of JSON\n", text.size());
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
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable(*entry);
    if (variable.starts_with("TAVOLK_")) variables.push_back(variable);
  }
  long engine = peak_kib({"/proc/self/exe", "--engine-run"}, variables);

  std::string conninfo = "host=" + env("TAVOLK_PG_HOST") + " port=" + env("TAVOLK_PG_PORT") +
                         " user=" + env("TAVOLK_PG_ADMIN_USER") +
                         " dbname=" + env("TAVOLK_PG_PLAIN_DATABASE") +
                         " sslmode=verify-full sslrootcert=" + env("TAVOLK_TEST_CA");
  long psql = peak_kib({"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                        conninfo, "-c", kQuery, "-o", "/dev/null"},
                       {"PGPASSWORD=" + env("TAVOLK_PG_ADMIN_PASSWORD"), "PATH=/usr/bin:/bin"});
  if (engine < 0 || psql < 0) {
    std::fprintf(stderr, "a run failed (engine %ld KiB, psql %ld KiB)\n", engine, psql);
    return 1;
  }
  std::printf("postgres console memory: one run of 1000 rows x 1 MB, peak resident set\n");
  std::printf("%14s %14s %14s %12s\n", "engine MiB", "psql MiB", "engine/psql", "goal MiB");
  std::printf("%14.1f %14.1f %14.3f %12ld   %s\n", engine / 1024.0, psql / 1024.0,
              static_cast<double>(engine) / static_cast<double>(psql), kGoalKiB / 1024,
              engine < kGoalKiB ? "within the goal" : "OVER THE GOAL");
  return engine < kGoalKiB ? 0 : 1;
}
