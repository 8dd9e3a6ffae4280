// The SQLite schema analysis on a file with many objects: 10,000 tables and 20,000
// indexes (two per table, one of them redundant), no rows. Times, on a session opened
// beforehand (opening parses the whole schema once), the first tables view (object sizes
// from the dbstat scan, then the analysis) and then the indexes view (sizes from the
// session's cache, then the analysis); as the peer, the sqlite3 shell reading the same
// facts in one pass: the table list, each table's primary key, index list and key columns,
// and every index definition, the two taken in turns. Reports medians and the ratios, with
// each run's CPU time and minor page faults (the shell's as its process's); the goal for
// each view is below 0.5 s.
//
// The file goes to TAVOLK_BENCH_DIR (else the temporary folder) and is removed at the end.
// Options: --runs N (default 5).
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/sqlite/sqlite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavolk::bench::median_costs_in_turns;
using tavolk::bench::print_cost;
using tavolk::bench::print_cost_header;
using tavolk::bench::print_cost_ratio;
using tavolk::bench::RunCost;

constexpr int kTables = 10000;
constexpr double kGoalMs = 500;

bool generate(const fs::path& path) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sql = "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;";
  for (int i = 0; i < kTables; ++i) {
    std::string t = "t" + std::to_string(i);
    sql += "CREATE TABLE " + t + "(id INTEGER PRIMARY KEY, a INT, b INT, c TEXT);";
    sql += "CREATE INDEX " + t + "_a ON " + t + "(a);";
    sql += "CREATE INDEX " + t + "_ab ON " + t + "(a, b);";
  }
  sql += "COMMIT;";
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) std::fprintf(stderr, "sqlite_schema_bench: %s\n", message);
  sqlite3_free(message);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

bool run_shell(const fs::path& path, const std::string& sql) {
  std::vector<std::string> arguments = {"/usr/bin/sqlite3", "-readonly", path.string(), sql};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  const char* dir = std::getenv("TAVOLK_BENCH_DIR");
  fs::path path = fs::path(dir != nullptr ? dir : fs::temp_directory_path().string()) /
                  ("tavolk-schema-bench-" + std::to_string(::getpid()) + ".db");
  if (!generate(path)) return 1;

  tavolk::ConnectionConfig config;
  config.id = "c0ffee00-0000-4000-8000-0000000000bf";
  config.name = "bench";
  config.engine = tavolk::EngineKind::Sqlite;
  config.path = path.string();
  tavolk::sqlite::SqliteConnector connector;
  std::size_t tables = 0, indexes = 0;
  std::vector<double> tables_times, indexes_times;
  bool warm = false;  // the helper's warm-up run is not timed
  auto timed = [&](tavolk::EngineSession& session, const char* name, std::size_t& count,
                   std::vector<double>& times) {
    auto start = Clock::now();
    auto report = session.load_view(name, tavolk::json::Value());
    if (warm)
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!report) {
      std::fprintf(stderr, "%s: %s\n", name, tavolk::core_error_display(report.error()).c_str());
      return false;
    }
    count = report->find(name)->as_array().size();
    return true;
  };
  auto views_once = [&] {
    auto session = connector.connect(config, std::nullopt, std::nullopt);
    const bool ok = session && timed(**session, "tables", tables, tables_times) &&
                    timed(**session, "indexes", indexes, indexes_times);
    warm = true;
    return ok;
  };
  const std::string peer_sql =
      "SELECT t.name, p.name, i.name, x.name FROM pragma_table_list AS t "
      "LEFT JOIN pragma_table_info(t.name) AS p ON p.pk > 0 "
      "LEFT JOIN pragma_index_list(t.name) AS i "
      "LEFT JOIN pragma_index_xinfo(i.name) AS x ON x.key = 1 "
      "WHERE t.schema = 'main' AND t.type = 'table'; "
      "SELECT name, sql FROM sqlite_schema WHERE type = 'index';";
  // In turns, so that a load on the shared machine that comes and goes weighs on both.
  const std::vector<RunCost> costs = median_costs_in_turns(
      runs, {{views_once}, {[&] { return run_shell(path, peer_sql); }, RUSAGE_CHILDREN}});
  auto median = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? -1 : times[times.size() / 2];
  };
  const bool ok = costs[0].ok() && costs[1].ok();
  double tables_ms = ok ? median(tables_times) : -1;
  double indexes_ms = ok ? median(indexes_times) : -1;
  double shell_ms = costs[1].wall_ms;
  fs::remove(path);
  if (tables_ms < 0 || indexes_ms < 0 || shell_ms < 0) {
    std::fprintf(stderr, "a run failed (tables %.1f, indexes %.1f, sqlite3 %.1f)\n", tables_ms,
                 indexes_ms, shell_ms);
    return 1;
  }
  std::printf("sqlite schema analysis: %d tables, %d indexes, medians of %d runs taken in turns\n",
              kTables, 2 * kTables, runs);
  std::printf("%-8s %10s %10s %12s %10s\n", "view", "ms", "sqlite3 ms", "view/sqlite3", "goal ms");
  bool within = true;
  for (auto [name, ms, count] :
       {std::tuple{"tables", tables_ms, tables}, std::tuple{"indexes", indexes_ms, indexes}}) {
    std::printf("%-8s %10.1f %10.1f %12.2f %10.0f   %zu entries, %s\n", name, ms, shell_ms,
                ms / shell_ms, kGoalMs, count, ms < kGoalMs ? "within the goal" : "OVER THE GOAL");
    within = within && ms < kGoalMs;
  }
  std::printf("each run's costs (the views' run connects, then loads both views):\n");
  print_cost_header();
  print_cost("views", costs[0]);
  print_cost("sqlite3", costs[1]);
  print_cost_ratio("views/sqlite3", costs[0], costs[1]);
  return within ? 0 : 1;
}
