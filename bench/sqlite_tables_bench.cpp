// The SQLite tables view (object sizes from one bounded dbstat scan, then the schema
// analysis with exact row counts) against sqlite3_analyzer (Debian's sqlite3-tools) on the
// same generated files of 0.4 and 2 GB, as a ratio: ours / sqlite3_analyzer, below 1 is
// faster. Each iteration of ours opens a new session, so the size cache never answers.
//
// Ours stops by design: the size scan after 3 s and the row counts after 2 s, so on a file
// too large for those budgets the counters show sizes_known 0 or fewer exact counts, while
// sqlite3_analyzer always reads everything. BoundedTablesView runs the view with a 20 ms
// count budget and a 1 ms size budget: its time is how far the budgets are overrun.
//
// The files go to TAVOLK_BENCH_DIR (else the temporary folder) and are removed at the end.
// Nothing is asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tavolk/sqlite/sqlite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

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

void tables_view(benchmark::State& state, fs::path path, tavolk::sqlite::SqliteLimits limits) {
  tavolk::sqlite::SqliteConnector connector(limits);
  double sizes_known = 0;
  double exact_rows = 0;
  for (auto _ : state) {
    auto session = connector.connect(config_for(path), std::nullopt, std::nullopt);
    if (!session) {
      state.SkipWithError(tavolk::core_error_display(session.error()).c_str());
      return;
    }
    auto report = (*session)->load_view("tables", nullptr);
    if (!report) {
      state.SkipWithError(tavolk::core_error_display(report.error()).c_str());
      return;
    }
    sizes_known = report->find("sizes_known")->as_bool() ? 1 : 0;
    exact_rows = 0;
    for (const auto& table : report->find("tables")->as_array()) {
      if (!table.find("rows")->is_null() && !table.find("rows_estimated")->as_bool()) ++exact_rows;
    }
  }
  state.counters["sizes_known"] = sizes_known;
  state.counters["exact_rows"] = exact_rows;
}

void analyzer(benchmark::State& state, fs::path path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "sqlite3_analyzer";
  std::string file = path.string();
  char* argv[] = {program.data(), file.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("sqlite3_analyzer is not installed (package sqlite3-tools)");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3_analyzer failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Prints the usual table and keeps each benchmark's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      if (name.ends_with("/real_time")) name.resize(name.size() - 10);
      times_[name] = run.GetAdjustedRealTime();
    }
  }
  void print_ratios(const std::vector<std::string>& sizes) const {
    for (const std::string& size : sizes) {
      auto ours = times_.find("TablesView/" + size);
      auto theirs = times_.find("Sqlite3Analyzer/" + size);
      if (ours == times_.end() || theirs == times_.end() || theirs->second == 0) continue;
      std::printf("%-8s tables view / sqlite3_analyzer = %.3f (below 1 is faster)\n", size.c_str(),
                  ours->second / theirs->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* folder_env = std::getenv("TAVOLK_BENCH_DIR");
  fs::path folder =
      (folder_env != nullptr && *folder_env != '\0')
          ? fs::path(folder_env)
          : fs::temp_directory_path() / ("tavolk-sqlite-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  const std::vector<std::pair<std::string, std::uint64_t>> files = {{"0.4GB", 400 * kMegabyte},
                                                                    {"2GB", 2000 * kMegabyte}};
  std::vector<std::string> sizes;
  for (const auto& [name, bytes] : files) {
    fs::path path = folder / ("tables-" + name + ".db");
    std::fprintf(stderr, "sqlite_tables_bench: generating %s ...\n", path.c_str());
    if (!generate(path, bytes)) return 1;
    sizes.push_back(name);
    benchmark::RegisterBenchmark(("TablesView/" + name).c_str(), tables_view, path,
                                 tavolk::sqlite::SqliteLimits{})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Sqlite3Analyzer/" + name).c_str(), analyzer, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  tavolk::sqlite::SqliteLimits bounded;
  bounded.row_count_budget = std::chrono::milliseconds(20);
  bounded.size_scan_budget = std::chrono::milliseconds(1);
  benchmark::RegisterBenchmark("BoundedTablesView/0.4GB", tables_view, folder / "tables-0.4GB.db",
                               bounded)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(sizes);
  std::error_code ignored;
  for (const auto& [name, bytes] : files) fs::remove(folder / ("tables-" + name + ".db"), ignored);
  if (folder_env == nullptr || *folder_env == '\0') fs::remove_all(folder, ignored);
  return 0;
}
