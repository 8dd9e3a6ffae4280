// The SQL Server console check at its extremes: the largest ASCII input it accepts (64 KiB
// holding 2,048 tokens: a select list of 600 columns padded with a comment), a 64 KiB ASCII
// input over the token budget (about 32,000 tokens), which must be refused within twice the
// cost of the accepted one, and 64 KiB inputs that are one word beyond ASCII (two-byte
// Cyrillic letters, the most characters 64 KiB holds, and four-byte ideographs) and a 64 KiB
// input of the later T-SQL forms (ODBC escapes, AT TIME ZONE, TRIM ... FROM, ...), each of
// which must be checked within twice the larger of the two ASCII checks. Tokenizing the
// accepted ASCII input alone runs beside them as the floor. All kinds run in turns, so they
// share the machine's load; each row gives the medians of wall time, CPU time and minor page
// faults per run, then the process's peak memory and the ratios.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "read_only_check.hpp"
#include "tavolk/core/text.hpp"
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

// The same budget spent on the later forms: ODBC escapes, AT TIME ZONE, money constants,
// TRIM ... FROM, full-text and quantified predicates, padded with a comment to 64 KiB.
std::string later_forms() {
  std::string sql = "SELECT ";
  std::size_t tokens = 1;
  // 18 tokens an item, 19 with its comma; the clauses after the list take 24.
  for (int i = 0; tokens + 19 + 24 <= 2048; ++i) {
    if (i > 0) {
      sql += ", ";
      ++tokens;
    }
    sql += "{fn UPPER(c" + std::to_string(i) + ")} AT TIME ZONE 'UTC', TRIM($1.5 FROM x)";
    tokens += 18;
  }
  sql += " FROM t WHERE CONTAINS(a, 'x') AND b > ALL (SELECT c FROM u) GROUP BY ALL a";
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

// "SELECT 1 AS " and one alias of letters from `first` on, as long as 64 KiB holds.
std::string one_word(char32_t first, char32_t count) {
  std::string sql = "SELECT 1 AS ";
  std::string letter;
  for (char32_t k = 0;; ++k) {
    letter.clear();
    tavolk::append_utf8(letter, first + k % count);
    if (sql.size() + letter.size() > kLimit) break;
    sql += letter;
  }
  return sql;
}

}  // namespace

int main() {
  using tavolk::bench::Contender;
  const std::string accepted = largest_accepted();
  const std::string refused = over_budget();
  const std::string cyrillic = one_word(0x430, 32);        // а to я
  const std::string ideographs = one_word(0x20000, 4096);  // CJK Extension B
  const std::string later = later_forms();
  auto passes = [](const std::string& input) {
    return
        [&input] { return static_cast<bool>(tavolk::sqlserver::sqlserver_check_read_only(input)); };
  };
  const std::vector<Contender> kinds = {
      {passes(accepted)},
      {[&] {
        auto result = tavolk::sqlserver::sqlserver_check_read_only(refused);
        return !result && result.error().text() == "SQL Server queries are limited to 2,048 tokens";
      }},
      {passes(cyrillic)},
      {passes(ideographs)},
      {[&] { return tavolk::sqlserver::tsql::tokenize(accepted).has_value(); }},
      {passes(later)},
  };
  const char* names[] = {"check, ASCII accepted", "check, ASCII over budget",
                         "check, Cyrillic word",  "check, ideograph word",
                         "tokenize, accepted",    "check, later forms"};
  constexpr int kRuns = 200;
  const auto costs = tavolk::bench::median_costs_in_turns(kRuns, kinds);
  std::printf("64 KiB console inputs; medians of %d runs in turns\n", kRuns);
  // Three decimals: the checks take well under a millisecond.
  std::printf("  %-26s %10s %10s %12s\n", "", "wall ms", "CPU ms", "minor faults");
  for (std::size_t k = 0; k < costs.size(); ++k)
    std::printf("  %-26s %10.3f %10.3f %12.0f\n", names[k], costs[k].wall_ms, costs[k].cpu_ms,
                costs[k].minor_faults);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("  peak memory %ld KiB\n", usage.ru_maxrss);
  if (!std::all_of(costs.begin(), costs.end(), [](const auto& cost) { return cost.ok(); })) {
    std::printf("a run failed\n");
    return 1;
  }
  const auto& largest_ascii = costs[0].wall_ms >= costs[1].wall_ms ? costs[0] : costs[1];
  std::printf("ratios (wall, CPU, minor faults):\n");
  tavolk::bench::print_cost_ratio("over budget / accepted", costs[1], costs[0]);
  tavolk::bench::print_cost_ratio("Cyrillic / ASCII", costs[2], largest_ascii);
  tavolk::bench::print_cost_ratio("ideographs / ASCII", costs[3], largest_ascii);
  tavolk::bench::print_cost_ratio("later forms / ASCII", costs[5], largest_ascii);
  tavolk::bench::print_cost_ratio("accepted / tokenize", costs[0], costs[4]);
  std::printf(
      "goals: over budget at most 2 times the accepted check; each word beyond ASCII and the "
      "later forms at most 2 times the larger ASCII check\n");
  return 0;
}
