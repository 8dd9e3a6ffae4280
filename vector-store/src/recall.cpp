/*
 * Measures how much of the exact nearest-neighbour answer the graph search finds, and how long
 * both take. A seeded shuffle picks live records as queries, a full scan finds each one's true
 * neighbours, and hnsw_search then runs the same queries for each requested ef. Both passes hide
 * the query record itself and share one k, so their hits can be compared node by node. The stop
 * callback is polled before each query, and a stop discards what was measured so far.
 */
#include "tavolk/vector_store/recall.hpp"

#include <algorithm>
#include <cmath>

#include "tavolk/vector_store/rng.hpp"

namespace tavolk::vector_store {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Picks by rounded rank from a sorted copy, so the caller's order stays. With 20 durations and p
// 0.95 the position is round(19 * 0.95) = 18, the second largest. The list must not be empty, or
// size() - 1 would wrap.
Duration percentile(std::vector<Duration> durations, double p) {
  std::sort(durations.begin(), durations.end());
  double position = std::round(static_cast<double>(durations.size() - 1) * p);
  return durations[static_cast<std::size_t>(position)];
}

std::vector<SearchHit> vector_exact_search(const Collection& collection,
                                           std::span<const float> query, std::size_t k,
                                           NodeFilter filter) {
  std::vector<SearchHit> heap;
  if (k == 0) return heap;
  // Bounded by the live count so that a huge k does not reserve memory for records that do not
  // exist.
  heap.reserve(std::min(collection.live_count(), k) + 1);
  const VectorStorage& vectors = collection.vectors();
  std::uint32_t n = collection.node_count();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!filter.accepts(i)) continue;
    float d = hnsw_distance(vectors, query, i, collection.metric());
    if (heap.size() < k) {
      // The heap keeps the hit that sorts last at its front, so a later candidate has to beat only
      // that one. On an equal distance the node found earlier stays.
      heap.push_back({d, i});
      std::push_heap(heap.begin(), heap.end(), hit_before);
    } else if (d < heap.front().distance) {
      std::pop_heap(heap.begin(), heap.end(), hit_before);
      heap.back() = {d, i};
      std::push_heap(heap.begin(), heap.end(), hit_before);
    }
  }
  std::sort(heap.begin(), heap.end(), hit_before);
  return heap;
}

StoreResult<RecallReport> vector_recall_benchmark(const Collection& collection,
                                                  const RecallOptions& options) {
  if (options.k == 0 || options.sample == 0 || options.efs.empty() ||
      std::find(options.efs.begin(), options.efs.end(), 0) != options.efs.end()) {
    return fail(StoreError::invalid_argument(
        "k, sample and ef values must be non-empty and greater than zero"));
  }
  std::vector<std::uint32_t> live;
  std::uint32_t n = collection.node_count();
  live.reserve(collection.live_count());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!collection.deleted(i)) live.push_back(i);
  }
  // A record is left out of its own answer, so a lone record would make k 0 and the recall a
  // division by zero.
  if (live.size() < 2)
    return fail(StoreError::invalid_argument("recall needs at least two records"));

  std::size_t count = live.size();
  std::size_t queries = std::min(options.sample, count);
  SplitMix64 rng(options.seed);
  // Partial Fisher-Yates shuffle that settles only the first `queries` slots. With 5 live records
  // and j = 3, r is 3 + z % 2, so 3 or 4.
  for (std::size_t j = 0; j < queries; ++j) {
    std::uint64_t z = rng.next();
    std::size_t r = j + static_cast<std::size_t>(z % (count - j));
    std::swap(live[j], live[r]);
  }
  // With 10 live records and k = 20 this gives 9, the most a query can find, so a perfect search
  // still scores 1.0.
  std::size_t k = std::min(options.k, count - 1);

  auto stop = [&] { return options.stop && options.stop(); };
  RecallReport stopped;
  stopped.stopped = true;

  std::vector<float> query;
  std::vector<std::vector<std::uint32_t>> truth(queries);
  std::vector<Duration> exact_latencies;
  exact_latencies.reserve(queries);
  for (std::size_t q = 0; q < queries; ++q) {
    if (stop()) return stopped;
    std::uint32_t source = live[q];
    auto accept = [&](std::uint32_t node) { return node != source && !collection.deleted(node); };
    auto start = Clock::now();
    collection.vectors().vector_of(source, query);
    std::vector<SearchHit> hits = vector_exact_search(collection, query, k, NodeFilter(accept));
    exact_latencies.push_back(std::chrono::duration_cast<Duration>(Clock::now() - start));
    truth[q].reserve(hits.size());
    for (const SearchHit& hit : hits) truth[q].push_back(hit.node);
  }

  RecallReport report;
  report.k = k;
  report.sample = queries;
  report.points.reserve(options.efs.size());
  std::vector<Duration> latencies;
  for (std::size_t ef : options.efs) {
    latencies.clear();
    latencies.reserve(queries);
    std::uint64_t found = 0;
    for (std::size_t q = 0; q < queries; ++q) {
      if (stop()) return stopped;
      std::uint32_t source = live[q];
      auto accept = [&](std::uint32_t node) { return node != source && !collection.deleted(node); };
      auto start = Clock::now();
      collection.vectors().vector_of(source, query);
      // An ef below k is raised to k for the search, while the point reports the value that was
      // asked for.
      std::vector<SearchHit> hits =
          hnsw_search(collection, query, k, std::max(ef, k), NodeFilter(accept));
      latencies.push_back(std::chrono::duration_cast<Duration>(Clock::now() - start));
      for (const SearchHit& hit : hits) {
        if (std::find(truth[q].begin(), truth[q].end(), hit.node) != truth[q].end()) ++found;
      }
    }
    RecallMeasurement point;
    point.ef = ef;
    // With k = 10 and 50 queries, 480 true neighbours found give 480 / 500 = 0.96.
    point.recall = static_cast<double>(found) / static_cast<double>(k * queries);
    point.p50 = percentile(latencies, 0.5);
    point.p95 = percentile(latencies, 0.95);
    report.points.push_back(point);
  }
  report.exact_p50 = percentile(exact_latencies, 0.5);
  return report;
}

}  // namespace tavolk::vector_store
