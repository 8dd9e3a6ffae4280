// The Redis memory view's key sampling against `redis-cli --memkeys` on a database of one
// million keys, both compared as keys measured per second: our sampling measures 20000 keys
// (the view's largest sample) with pipelined TYPE and MEMORY USAGE; redis-cli walks every
// key with one MEMORY USAGE round trip each. The two run in turns. Reports the median rate of
// each and the ratio, and each run's wall time, CPU time and minor page faults.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR redis`.
// Options: --runs N (default 5). Uses database 9, which it fills and empties.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "client.hpp"
#include "views.hpp"

extern char** environ;

namespace {

using tavolk::bench::env;

using Clock = std::chrono::steady_clock;
constexpr int kDatabase = 9;
constexpr std::int64_t kKeys = 1000000;
constexpr std::int64_t kSample = 20000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs redis-cli --memkeys with its output thrown away; false when it failed.
bool run_memkeys(const std::string& port, const std::string& password) {
  std::vector<std::string> args{"redis-cli", "--no-auth-warning",
                                "-h",        env("TAVOLK_REDIS_HOST"),
                                "-p",        port,
                                "-a",        password,
                                "-n",        std::to_string(kDatabase),
                                "--memkeys"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, "redis-cli", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  std::string port = env("TAVOLK_REDIS_PORT");
  std::string password = env("TAVOLK_REDIS_PASSWORD");
  if (port.empty()) {
    std::fprintf(stderr, "TAVOLK_REDIS_PORT not set: source DIR/services.env first\n");
    return 1;
  }
  tavolk::redis::RespSettings settings;
  settings.host = env("TAVOLK_REDIS_HOST");
  settings.port = static_cast<std::uint16_t>(std::stoi(port));
  settings.password = password;
  settings.database = kDatabase;
  auto opened = tavolk::redis::RespConnection::open(
      settings, {std::chrono::seconds(10), std::chrono::seconds(120)});
  if (!opened) {
    std::fprintf(stderr, "connect: %s\n", opened.error().text.c_str());
    return 1;
  }
  auto& connection = **opened;
  (void)connection.command({"FLUSHDB"});
  if (!connection.command({"DEBUG", "POPULATE", std::to_string(kKeys), "bench", "64"})) {
    std::fprintf(stderr, "DEBUG POPULATE failed\n");
    return 1;
  }

  // Each side's rate per run, its warm-up left out, beside the costs the helper measures.
  std::vector<double> ours, peer;
  bool ours_warm = false, peer_warm = false;
  auto sample_once = [&] {
    auto start = Clock::now();
    auto sample =
        tavolk::redis::sample_keys(connection, kSample, kKeys,
                                   tavolk::redis::ViewDeadline::from_now(std::chrono::minutes(20)));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!sample) {
      std::fprintf(stderr, "sampling failed\n");
      return false;
    }
    if (ours_warm) ours.push_back(static_cast<double>(sample->scanned) / seconds);
    ours_warm = true;
    return true;
  };
  auto memkeys_once = [&] {
    auto start = Clock::now();
    if (!run_memkeys(port, password)) {
      std::fprintf(stderr, "redis-cli --memkeys failed\n");
      return false;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (peer_warm) peer.push_back(static_cast<double>(kKeys) / seconds);
    peer_warm = true;
    return true;
  };
  // In turns, so that a load on the shared machine that comes and goes weighs on both.
  const std::vector<tavolk::bench::RunCost> costs =
      tavolk::bench::median_costs_in_turns(runs, {{sample_once}, {memkeys_once, RUSAGE_CHILDREN}});
  (void)connection.command({"FLUSHDB"});
  if (!costs[0].ok() || !costs[1].ok()) return 1;
  double a = median(ours), b = median(peer);
  std::printf("memory view sampling: %.0f keys/s (median of %d, taken in turns)\n", a, runs);
  std::printf("redis-cli --memkeys:  %.0f keys/s (median of %d, taken in turns)\n", b, runs);
  std::printf("ratio (ours / redis-cli): %.2f\n", a / b);
  std::printf("each run's costs (redis-cli's as its process's):\n");
  tavolk::bench::print_cost_header();
  tavolk::bench::print_cost("memory view sampling", costs[0]);
  tavolk::bench::print_cost("redis-cli --memkeys", costs[1]);
  return 0;
}
