// The MySQL console against its peer: one console input of 50 statements of 1000 rows each,
// run by our engine up to the JSON value the interface receives, and by
// `mariadb --batch` on the same input read from a file (a process that also starts,
// connects and prints every time). Reports the medians of each (wall time, CPU time and
// minor page faults per run; the client's as its process's) and their ratios, without TLS
// and with it; the engine's TLS run against its plain run, and the TLS row's engine/peer ratio
// against the plain row's; then what a TLS handshake adds to a console run's connect.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR mariadb`.
// Options: --runs N (default 9).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/mysql/mysql.hpp"

namespace {

using tavolk::bench::Contender;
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
        "SELECT seq, CONCAT('row ', seq) AS label, seq * 1.5 AS half, MD5(seq) AS hash "
        "FROM seq_1_to_1000;\n";
  return input;
}

// Runs the client with the input file on its standard input and its output to /dev/null.
int run_client(const std::vector<std::string>& arguments, const std::string& password,
               const std::string& input_file) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = {"MYSQL_PWD=" + password, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  if (env("TAVOLK_MARIADB_PORT").empty() || env("TAVOLK_TEST_CA").empty()) {
    std::puts("mysql console bench: skipped (TAVOLK_MARIADB_* not set; start scripts/services)");
    return 0;
  }
  const std::string port = env("TAVOLK_MARIADB_PORT");
  const std::string user = env("TAVOLK_MARIADB_ADMIN_USER");
  const std::string password = env("TAVOLK_MARIADB_ADMIN_PASSWORD");
  const std::string database = env("TAVOLK_MARIADB_DATABASE");
  const std::string ca = env("TAVOLK_TEST_CA");
  const std::string input = console_input();

  std::string file = "/tmp/tavolk-mysql-console-bench-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(file) << input;

  tavolk::mysql::MysqlConnector connector(tavolk::mysql::TrustStore{ca});
  std::printf("mysql console: 50 statements x 1000 rows, median of %d runs taken in turns\n", runs);
  // Plain and TLS, engine and client, run in turns: the TLS row is judged against a plain
  // row measured under the same load.
  std::vector<std::unique_ptr<tavolk::EngineSession>> sessions;
  std::vector<Contender> kinds;
  std::size_t json_size = 0;
  for (tavolk::TlsMode tls : {tavolk::TlsMode::Disable, tavolk::TlsMode::Require}) {
    bool with_tls = tls == tavolk::TlsMode::Require;
    tavolk::ConnectionConfig config;
    config.engine = tavolk::EngineKind::Mysql;
    config.host = with_tls ? "localhost" : "127.0.0.1";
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
    tavolk::EngineSession* engine = session->get();
    sessions.push_back(std::move(*session));
    kinds.push_back({[engine, &input, &json_size] {
      auto answer = engine->run_console_answer(input);
      if (!answer || answer->error) return false;
      json_size = answer->text.size();
      return true;
    }});

    std::vector<std::string> client = {"/usr/bin/mariadb",
                                       "--no-defaults",
                                       "--batch",
                                       "--protocol=TCP",
                                       "-h",
                                       config.host,
                                       "-P",
                                       port,
                                       "-u",
                                       user,
                                       "-D",
                                       database};
    if (with_tls) {
      client.push_back("--ssl-ca=" + ca);
      client.push_back("--ssl-verify-server-cert");
    } else {
      client.push_back("--skip-ssl");
    }
    kinds.push_back({[client, &password, &file] { return run_client(client, password, file) == 0; },
                     RUSAGE_CHILDREN});
  }
  // A one-row run is nearly all connect: its TLS row less its plain row is what a TLS
  // handshake adds to every console run and every cancel.
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    tavolk::EngineSession* engine = sessions[s].get();
    kinds.push_back({[engine] {
      auto answer = engine->run_console_answer("SELECT 1");
      return answer && !answer->error;
    }});
  }
  std::vector<RunCost> costs = median_costs_in_turns(runs, kinds);
  int status = 0;
  const char* names[] = {"plain engine", "plain client",  "TLS engine",
                         "TLS client",   "plain connect", "TLS connect"};
  for (std::size_t k = 0; k < costs.size(); ++k)
    if (!costs[k].ok()) {
      std::fprintf(stderr, "a run of the %s failed\n", names[k]);
      status = 1;
    }
  if (status != 0) {
    ::unlink(file.c_str());
    return status;
  }
  for (std::size_t t = 0; t < 2; ++t) {
    const RunCost& engine = costs[2 * t];
    const RunCost& peer = costs[2 * t + 1];
    std::printf("TLS %s (JSON %zu bytes)\n", t == 1 ? "require" : "disable", json_size);
    print_cost_header();
    print_cost("engine", engine);
    print_cost("mariadb --batch", peer);
    print_cost_ratio("engine/mariadb", engine, peer);
    if (t == 1) print_cost_ratio("engine TLS/plain", engine, costs[0]);
  }
  // The TLS row against the plain row: how far TLS moves the engine from its peer. TLS costs
  // both the same client library, so this is the part of TLS's cost that is the engine's own.
  const double plain_ratio = costs[0].wall_ms / costs[1].wall_ms;
  const double tls_ratio = costs[2].wall_ms / costs[3].wall_ms;
  std::printf("TLS row against plain row (engine/mariadb wall): %.2f / %.2f = %.2f\n", tls_ratio,
              plain_ratio, tls_ratio / plain_ratio);
  std::printf("connect (a console run of SELECT 1)\n");
  print_cost_header();
  print_cost("engine plain", costs[4]);
  print_cost("engine TLS", costs[5]);
  std::printf("  TLS adds %.1f ms CPU per connect\n", costs[5].cpu_ms - costs[4].cpu_ms);
  ::unlink(file.c_str());
  return status;
}
