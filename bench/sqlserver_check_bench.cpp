// The SQL Server console check of the largest input it takes: 64 KiB holding 2,048 tokens
// (a query whose select list names 600 columns, padded with a comment). The goal is well
// under a millisecond; the tokenizer alone runs beside it as the reference, and the ratio
// of the two is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "read_only_check.hpp"
#include "tsql.hpp"

namespace {

// Mean nanoseconds per run of each benchmark, for the ratio printed at the end.
double check_ns = 0;
double tokenize_ns = 0;

template <class F>
void timed(benchmark::State& state, double& mean_ns, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const auto elapsed =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  if (state.iterations() > 0) mean_ns = elapsed.count() / static_cast<double>(state.iterations());
}

const std::string& input() {
  static const std::string text = [] {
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
    tokens += 4;
    sql += " /*";
    sql += std::string(65536 - sql.size() - 3, 'x');
    sql += "*/";
    return sql;
  }();
  return text;
}

void check(benchmark::State& state) {
  timed(state, check_ns, [&] {
    auto result = tavolk::sqlserver::sqlserver_check_read_only(input());
    if (!result) state.SkipWithError(result.error().text().c_str());
    benchmark::DoNotOptimize(result);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(check)->Unit(benchmark::kMicrosecond);

void tokenize_only(benchmark::State& state) {
  timed(state, tokenize_ns, [&] {
    auto tokens = tavolk::sqlserver::tsql::tokenize(input());
    benchmark::DoNotOptimize(tokens);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(tokenize_only)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (check_ns > 0 && tokenize_ns > 0)
    std::printf("check: %.0f us per 64 KiB input, %.2f times tokenizing alone\n", check_ns / 1000,
                check_ns / tokenize_ns);
  return 0;
}
