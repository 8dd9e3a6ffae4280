// The SQL Server console check at its two extremes: the largest input it accepts (64 KiB
// holding 2,048 tokens: a select list of 600 columns padded with a comment) and a 64 KiB
// input over the token budget (about 32,000 tokens), which must be refused within twice the
// cost of the accepted one. Tokenizing the accepted input alone runs beside them as the
// floor. The three run in turns; each line gives the medians of wall time, CPU time and minor
// page faults per run; the process's peak memory and the ratios come last.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

int main() {
  const std::string accepted = largest_accepted();
  const std::string refused = over_budget();
  constexpr int kRuns = 200;
  // The three in turns, so that a load on the shared machine that comes and goes weighs on
  // all of them alike.
  const std::vector<tavolk::bench::RunCost> costs = tavolk::bench::median_costs_in_turns(
      kRuns,
      {{[&] { return static_cast<bool>(tavolk::sqlserver::sqlserver_check_read_only(accepted)); }},
       {[&] {
         auto result = tavolk::sqlserver::sqlserver_check_read_only(refused);
         return !result &&
                result.error().text() == "SQL Server queries are limited to 2,048 tokens";
       }},
       {[&] { return tavolk::sqlserver::tsql::tokenize(accepted).has_value(); }}});
  std::printf("medians of %d runs taken in turns\n", kRuns);
  for (const auto& [name, cost] :
       {std::pair{"check, accepted", costs[0]}, std::pair{"check, over budget", costs[1]},
        std::pair{"tokenize, accepted", costs[2]}})
    std::printf("%-22s median %8.3f ms  cpu %8.3f ms  minor faults %7.1f per run\n", name,
                cost.wall_ms, cost.cpu_ms, cost.minor_faults);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %ld KiB\n", usage.ru_maxrss);
  if (!costs[0].ok() || !costs[1].ok() || !costs[2].ok()) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("over-budget refusal: %.2f times the accepted check (goal: at most 2)\n",
              costs[1].wall_ms / costs[0].wall_ms);
  std::printf("accepted check: %.2f times tokenizing alone\n", costs[0].wall_ms / costs[2].wall_ms);
  return 0;
}
