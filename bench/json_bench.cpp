// Parse and write of an 8 MiB report, the size at which engines cap a result. Run with
// --benchmark_counters_tabular=true; compare runs before and after a change to the JSON module.
#include <benchmark/benchmark.h>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace {

using tavolk::json::Array;
using tavolk::json::Object;
using tavolk::json::Value;

// A table report like the engines send: columns, then rows of texts, numbers and nulls.
std::string make_report(std::size_t bytes) {
  Array rows;
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    Array row{Value("relation_" + std::to_string(i)), Value(i * 8192), Value(i * 0.37), Value(),
              Value("SELECT * FROM \"t\" WHERE id = $1 -- é")};
    rows.push_back(Value(std::move(row)));
    if (i % 1024 == 0) {
      Object report{{"columns", Array{"name", "bytes", "ratio", "note", "query"}}, {"rows", rows}};
      text = tavolk::json::write(Value(std::move(report)));
    }
  }
  return text;
}

const std::string& report() {
  static const std::string text = make_report(8u << 20);
  return text;
}

void BM_Parse8MiB(benchmark::State& state) {
  const std::string& text = report();
  for (auto _ : state) {
    auto value = tavolk::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse8MiB)->Unit(benchmark::kMillisecond);

void BM_WriteCompact8MiB(benchmark::State& state) {
  Value value = *tavolk::json::parse(report());
  for (auto _ : state) {
    std::string out = tavolk::json::write(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report().size()));
}
BENCHMARK(BM_WriteCompact8MiB)->Unit(benchmark::kMillisecond);

void BM_ParseWideObject(benchmark::State& state) {
  // One object with many members: building it must stay linear.
  Object wide;
  for (int i = 0; i < 200000; ++i) wide.set("key" + std::to_string(i), i);
  std::string text = tavolk::json::write(Value(std::move(wide)));
  for (auto _ : state) {
    auto value = tavolk::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMillisecond);

}  // namespace
