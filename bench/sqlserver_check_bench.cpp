// The SQL Server console check at its two extremes: the largest input it accepts (64 KiB
// holding 2,048 tokens: a select list of 600 columns padded with a comment) and a 64 KiB
// input over the token budget (about 32,000 tokens), which must be refused within twice the
// cost of the accepted one. Tokenizing the accepted input alone runs beside them as the
// floor. Each line gives the wall-time median, CPU time and minor page faults per run; the
// process's peak memory and the ratios come last.
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "bench_support.hpp"
#include "read_only_check.hpp"
#include "tsql.hpp"

namespace {

constexpr std::size_t kLimit = 65536;

std::string largest_accepted() {
  std::string sql = "SELECT ";
  std::size_t tokens = 1;
  for (int i = 0; tokens + 2 + 4 <= 2048; ++i) {
    if (i > 0) {
      sql += ", ";
      ++tokens;
    }
    sql += "column_" + std::to_string(i);
    ++tokens;
  }
  sql += " FROM dbo.t";  // FROM, dbo, ., t
  sql += " /*";
  sql += std::string(kLimit - sql.size() - 2, 'x');
  sql += "*/";
  return sql;
}

// As many tokens as 64 KiB holds: "1,1,1,...".
std::string over_budget() {
  std::string sql = "SELECT 1";
  while (sql.size() + 2 <= kLimit) sql += ",1";
  return sql;
}

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Figures {
  double median_ms = -1;
  double cpu_ms = 0;
  double faults = 0;
};

Figures measure(const char* name, int runs, const std::function<bool()>& once) {
  const double cpu_before = cpu_ms();
  const long faults_before = minor_faults();
  Figures figures;
  figures.median_ms = tavolk::bench::median_ms(runs, once);
  figures.cpu_ms = (cpu_ms() - cpu_before) / (runs + 1);
  figures.faults = static_cast<double>(minor_faults() - faults_before) / (runs + 1);
  std::printf("%-22s median %8.3f ms  cpu %8.3f ms  minor faults %7.1f per run\n", name,
              figures.median_ms, figures.cpu_ms, figures.faults);
  return figures;
}

}  // namespace

int main() {
  const std::string accepted = largest_accepted();
  const std::string refused = over_budget();
  constexpr int kRuns = 200;
  auto accepted_figures = measure("check, accepted", kRuns, [&] {
    return static_cast<bool>(tavolk::sqlserver::sqlserver_check_read_only(accepted));
  });
  auto refused_figures = measure("check, over budget", kRuns, [&] {
    auto result = tavolk::sqlserver::sqlserver_check_read_only(refused);
    return !result && result.error().text() == "SQL Server queries are limited to 2,048 tokens";
  });
  auto floor_figures = measure("tokenize, accepted", kRuns, [&] {
    return tavolk::sqlserver::tsql::tokenize(accepted).has_value();
  });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %ld KiB\n", usage.ru_maxrss);
  if (accepted_figures.median_ms <= 0 || refused_figures.median_ms <= 0 ||
      floor_figures.median_ms <= 0) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("over-budget refusal: %.2f times the accepted check (goal: at most 2)\n",
              refused_figures.median_ms / accepted_figures.median_ms);
  std::printf("accepted check: %.2f times tokenizing alone\n",
              accepted_figures.median_ms / floor_figures.median_ms);
  return 0;
}
