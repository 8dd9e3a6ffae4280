// The recall benchmark and the exact scan it measures against. The benchmark samples live
// vectors of a collection as queries (SplitMix64 from a seed), finds each query's true
// nearest neighbours by a full scan, runs the HNSW search for every ef of a list and reports
// per ef the recall and the median and 95th-percentile latency.
//
// Thread safety: both run entirely on the calling thread and only read the collection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tavolk/vector_store/collection.hpp"
#include "tavolk/vector_store/error.hpp"
#include "tavolk/vector_store/hnsw.hpp"

namespace tavolk::vector_store {

using Duration = std::chrono::nanoseconds;

struct RecallOptions {
  std::vector<std::size_t> efs{16, 32, 64, 128, 256};
  std::size_t sample = 100;
  std::size_t k = 10;
  std::uint64_t seed = 42;
  // Asked before each query, exact or approximate; when it answers true the benchmark ends
  // there with a report that says it stopped. None: the benchmark runs to its end.
  std::function<bool()> stop;
};

struct RecallMeasurement {
  std::size_t ef = 0;
  double recall = 0;
  Duration p50{};
  Duration p95{};
};

struct RecallReport {
  std::vector<RecallMeasurement> points;  // one per entry of `efs`, in that order
  Duration exact_p50{};
  std::size_t k = 0;       // the k used: min(k, live − 1)
  std::size_t sample = 0;  // the queries used: min(sample, live)
  bool stopped = false;    // RecallOptions::stop ended it; nothing else is set
};

// Element round((m − 1) × p) of the sorted list, rounded half away from zero.
// REQUIRES: `durations` is not empty.
Duration percentile(std::vector<Duration> durations, double p);

// Fails with InvalidArgument "k, sample and ef values must be non-empty and greater than
// zero" (checked first) or "recall needs at least two records".
StoreResult<RecallReport> vector_recall_benchmark(const Collection& collection,
                                                  const RecallOptions& options);

// The k closest accepted nodes by a full scan with a bounded heap, in hit order. At the k-th
// distance the smaller node numbers win.
std::vector<SearchHit> vector_exact_search(const Collection& collection,
                                           std::span<const float> query, std::size_t k,
                                           NodeFilter filter = {});

}  // namespace tavolk::vector_store
