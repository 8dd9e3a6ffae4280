// The SQLite tables view (object sizes from one bounded dbstat scan, then the schema
// analysis with exact row counts) against sqlite3_analyzer (Debian's sqlite3-tools) on the
// same generated files of 0.4 and 2 GB, the two taken in turns, as ratios of the medians of
// wall time, CPU time and minor faults: ours / sqlite3_analyzer, below 1 is faster. Each run
// of ours opens a new session, so the size cache never answers.
//
// Ours stops by design: the size scan after 3 s and the row counts after 2 s, so on a file
// too large for those budgets the counters show sizes_known 0 or fewer exact counts, while
// sqlite3_analyzer always reads everything. BoundedTablesView runs the view with a 20 ms
// count budget and a 1 ms size budget: its time is how far the budgets are overrun.
//
// The files go to TAVOLK_BENCH_DIR (else the temporary folder) and are removed at the end.
// Nothing is asserted. Options: --runs N (default 5).
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/sqlite/sqlite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tavolk::bench::median_cost;
using tavolk::bench::median_costs_in_turns;
using tavolk::bench::print_cost;
using tavolk::bench::print_cost_header;
using tavolk::bench::print_cost_ratio;
using tavolk::bench::RunCost;

constexpr std::uint64_t kMegabyte = 1000 * 1000;

// A shop-like schema: a large table of orders with two indexes and a foreign key, and a
// small table of customers. The orders fill the file to `bytes`.
bool generate(const fs::path& path, std::uint64_t bytes) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::uint64_t rows = bytes / 1000;
  std::string sql =
      "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144;"
      "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INT REFERENCES customers, "
      "placed INT, body BLOB);"
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO customers SELECT i, 'customer ' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO orders SELECT i, i % 10000, i * 7 % 100003, randomblob(900) FROM n;"
      "COMMIT;"
      "CREATE INDEX orders_placed ON orders(placed);"
      "CREATE INDEX orders_customer_placed ON orders(customer, placed);";
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) std::fprintf(stderr, "sqlite_tables_bench: %s\n", message);
  sqlite3_free(message);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

tavolk::ConnectionConfig config_for(const fs::path& path) {
  tavolk::ConnectionConfig config;
  config.id = "c0ffee00-0000-4000-8000-0000000000be";
  config.name = "bench";
  config.engine = tavolk::EngineKind::Sqlite;
  config.path = path.string();
  config.read_only = true;
  return config;
}

// One tables view on a new session (so the size cache never answers), its counters kept.
struct TablesView {
  fs::path path;
  tavolk::sqlite::SqliteLimits limits;
  bool sizes_known = false;
  std::size_t exact_rows = 0;

  bool operator()() {
    tavolk::sqlite::SqliteConnector connector(limits);
    auto session = connector.connect(config_for(path), std::nullopt, std::nullopt);
    if (!session) {
      std::fprintf(stderr, "%s\n", tavolk::core_error_display(session.error()).c_str());
      return false;
    }
    auto report = (*session)->load_view("tables", nullptr);
    if (!report) {
      std::fprintf(stderr, "%s\n", tavolk::core_error_display(report.error()).c_str());
      return false;
    }
    sizes_known = report->find("sizes_known")->as_bool();
    exact_rows = 0;
    for (const auto& table : report->find("tables")->as_array()) {
      if (!table.find("rows")->is_null() && !table.find("rows_estimated")->as_bool()) ++exact_rows;
    }
    return true;
  }
};

// One run of sqlite3_analyzer over the file, its output thrown away.
bool analyzer(const fs::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "sqlite3_analyzer";
  std::string file = path.string();
  char* argv[] = {program.data(), file.data(), nullptr};
  pid_t pid = 0;
  const bool spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) {
    std::fprintf(stderr, "sqlite3_analyzer is not installed (package sqlite3-tools)\n");
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  const char* folder_env = std::getenv("TAVOLK_BENCH_DIR");
  fs::path folder =
      (folder_env != nullptr && *folder_env != '\0')
          ? fs::path(folder_env)
          : fs::temp_directory_path() / ("tavolk-sqlite-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  const std::vector<std::pair<std::string, std::uint64_t>> files = {{"0.4GB", 400 * kMegabyte},
                                                                    {"2GB", 2000 * kMegabyte}};
  int status = 0;
  std::printf(
      "sqlite tables view against sqlite3_analyzer: medians of %d runs taken in turns "
      "(sqlite3_analyzer's costs as its process's)\n",
      runs);
  for (const auto& [name, bytes] : files) {
    fs::path path = folder / ("tables-" + name + ".db");
    std::fprintf(stderr, "sqlite_tables_bench: generating %s ...\n", path.c_str());
    if (!generate(path, bytes)) return 1;
    TablesView view{path, tavolk::sqlite::SqliteLimits{}};
    const std::vector<RunCost> costs = median_costs_in_turns(
        runs, {{std::ref(view)}, {[&path] { return analyzer(path); }, RUSAGE_CHILDREN}});
    if (!costs[0].ok() || !costs[1].ok()) {
      std::fprintf(stderr, "%s: a run failed\n", name.c_str());
      status = 1;
      continue;
    }
    std::printf("%s file (sizes_known %d, exact row counts %zu)\n", name.c_str(),
                view.sizes_known ? 1 : 0, view.exact_rows);
    print_cost_header();
    print_cost("tables view", costs[0]);
    print_cost("sqlite3_analyzer", costs[1]);
    print_cost_ratio("view/analyzer", costs[0], costs[1]);
  }
  // Alone, not against a peer: how far the view overruns budgets far too short to finish.
  tavolk::sqlite::SqliteLimits bounded;
  bounded.row_count_budget = std::chrono::milliseconds(20);
  bounded.size_scan_budget = std::chrono::milliseconds(1);
  TablesView bounded_view{folder / "tables-0.4GB.db", bounded};
  const RunCost bounded_cost = median_cost(runs, std::ref(bounded_view));
  std::printf(
      "0.4GB file, a 20 ms count budget and a 1 ms size budget (sizes_known %d, exact row "
      "counts %zu)\n",
      bounded_view.sizes_known ? 1 : 0, bounded_view.exact_rows);
  print_cost_header();
  print_cost("bounded tables view", bounded_cost);

  std::error_code ignored;
  for (const auto& [name, bytes] : files) fs::remove(folder / ("tables-" + name + ".db"), ignored);
  if (folder_env == nullptr || *folder_env == '\0') fs::remove_all(folder, ignored);
  return status;
}
