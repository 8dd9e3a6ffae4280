// The PostgreSQL console against its peers: one console input of 50 statements of 1000
// rows each, run by our engine up to the JSON text the interface receives, by raw libpq
// (all rows read, nothing converted) and by `psql -f FILE -o /dev/null` (a process that
// also starts and connects every time). Reports the medians of each (wall time, CPU time and
// minor page faults per run; psql's as its process's), the three taken in turns, and the
// engine's ratios to each peer.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR postgres`.
// Options: --runs N (default 9).
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/postgres/postgres.hpp"

extern char** environ;

namespace {

using tavolk::bench::env;
using tavolk::bench::median_costs_in_turns;
using tavolk::bench::print_cost;
using tavolk::bench::print_cost_header;
using tavolk::bench::print_cost_ratio;
using tavolk::bench::RunCost;

std::string console_input() {
  std::string input;
  for (int i = 0; i < 50; ++i)
    input +=
        "SELECT g, 'row ' || g AS label, g * 1.5 AS half, md5(g::text) AS hash "
        "FROM generate_series(1, 1000) g;\n";
  return input;
}

int run_psql(const std::vector<std::string>& arguments, const std::string& password) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = {"PGPASSWORD=" + password, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  if (env("TAVOLK_PG_PORT").empty() || env("TAVOLK_TEST_CA").empty()) {
    std::puts("postgres console bench: skipped (TAVOLK_PG_* not set; start scripts/services)");
    return 0;
  }
  const std::string host = env("TAVOLK_PG_HOST");
  const std::string port = env("TAVOLK_PG_PORT");
  const std::string user = env("TAVOLK_PG_ADMIN_USER");
  const std::string password = env("TAVOLK_PG_ADMIN_PASSWORD");
  const std::string database = env("TAVOLK_PG_PLAIN_DATABASE");
  const std::string ca = env("TAVOLK_TEST_CA");
  const std::string input = console_input();

  std::string file = "/tmp/tavolk-postgres-console-bench-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(file) << input;

  tavolk::postgres::PostgresConnector connector(tavolk::postgres::TrustStore{ca});
  std::printf("postgres console: 50 statements x 1000 rows, medians of %d runs taken in turns\n",
              runs);
  int status = 0;
  for (tavolk::TlsMode tls : {tavolk::TlsMode::Disable, tavolk::TlsMode::Require}) {
    bool with_tls = tls == tavolk::TlsMode::Require;
    tavolk::ConnectionConfig config;
    config.host = host;
    config.port = static_cast<std::uint16_t>(std::stoi(port));
    config.username = user;
    config.database = database;
    config.tls = tls;
    auto session = connector.connect(config, password, std::nullopt);
    if (!session) {
      std::fprintf(stderr, "connect failed: %s\n",
                   tavolk::core_error_display(session.error()).c_str());
      return 1;
    }
    std::size_t json_size = 0;
    // As the command layer runs it, under a request's budget that every block it allocates is
    // charged to; and the same run with no budget, which shows what the charging costs.
    auto engine_once = [&] {
      auto answer =
          tavolk::within_request_budget(tavolk::RequestBudget::for_cap(), "The answer",
                                        [&] { return (*session)->run_console_answer(input); });
      if (!answer || answer->error) return false;
      json_size = answer->text.size();
      return true;
    };
    auto unbudgeted_once = [&] {
      auto answer = (*session)->run_console_answer(input);
      return answer && !answer->error;
    };

    std::string sslmode = with_tls ? "verify-full" : "disable";
    const char* keywords[] = {"host",   "port",    "user",        "password",
                              "dbname", "sslmode", "sslrootcert", nullptr};
    const char* values[] = {host.c_str(),     port.c_str(),    user.c_str(), password.c_str(),
                            database.c_str(), sslmode.c_str(), ca.c_str(),   nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 0);
    auto libpq_once = [&] {
      if (PQsendQuery(conn, input.c_str()) == 0) return false;
      bool ok = true;
      while (PGresult* result = PQgetResult(conn)) {
        ok = ok && PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
      }
      return ok;
    };

    std::string conninfo = "host=" + host + " port=" + port + " user=" + user +
                           " dbname=" + database + " sslmode=" + sslmode + " sslrootcert=" + ca;
    auto psql_once = [&] {
      return run_psql({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-f",
                       file, "-o", "/dev/null"},
                      password) == 0;
    };
    // In turns, so that a load on the shared machine that comes and goes weighs on all three.
    const std::vector<RunCost> costs = median_costs_in_turns(
        runs, {{engine_once}, {libpq_once}, {psql_once, RUSAGE_CHILDREN}, {unbudgeted_once}});
    PQfinish(conn);
    const RunCost& engine = costs[0];
    const RunCost& libpq = costs[1];
    const RunCost& psql = costs[2];
    if (!engine.ok() || !libpq.ok() || !psql.ok()) {
      std::fprintf(stderr, "a run failed (engine %.1f, libpq %.1f, psql %.1f)\n", engine.wall_ms,
                   libpq.wall_ms, psql.wall_ms);
      status = 1;
      continue;
    }
    std::printf("TLS %s (JSON %zu bytes)\n", with_tls ? "on" : "off", json_size);
    print_cost_header();
    print_cost("engine", engine);
    print_cost("libpq", libpq);
    print_cost("psql", psql);
    print_cost("engine, no budget", costs[3]);
    print_cost_ratio("engine/libpq", engine, libpq);
    print_cost_ratio("engine/psql", engine, psql);
    print_cost_ratio("engine/no budget", engine, costs[3]);
  }
  std::remove(file.c_str());
  return status;
}
