#include "tavolk/vector_store/hnsw.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tavolk/vector_store/metric.hpp"

namespace tavolk::vector_store {
namespace {

// One prefetch request per 64-byte line of a vector.
constexpr std::size_t kCacheLine = 64;

// The candidate heap keeps the closest hit on top, the result heap the worst. Function
// objects rather than pointers to functions, so that the heap operations inline them.
struct HitBefore {
  bool operator()(const SearchHit& a, const SearchHit& b) const { return hit_before(a, b); }
};
struct CandidateAfter {
  bool operator()(const SearchHit& a, const SearchHit& b) const { return hit_before(b, a); }
};

// What one thread's searches reuse from call to call; borrowed whole by one search.
struct SearchScratch {
  VisitedSet visited;
  std::vector<SearchHit> candidates;
  std::vector<SearchHit> results;
  std::vector<std::uint32_t> collected;
  bool borrowed = false;
};

class ScratchBorrow {
 public:
  ScratchBorrow() : scratch_(instance()) {
    if (scratch_.borrowed) {
      std::fputs("a search's scratch space was borrowed twice on one thread\n", stderr);
      std::abort();
    }
    scratch_.borrowed = true;
  }
  ~ScratchBorrow() { scratch_.borrowed = false; }
  ScratchBorrow(const ScratchBorrow&) = delete;
  ScratchBorrow& operator=(const ScratchBorrow&) = delete;
  SearchScratch& operator*() { return scratch_; }

 private:
  static SearchScratch& instance() {
    thread_local SearchScratch scratch;
    return scratch;
  }
  SearchScratch& scratch_;
};

// Asks for the cache lines of the node's vector: its f32 components, or its int8 codes and
// scale. Kept apart so that the f32 one stays as small as it is. Always inlined: GCC takes a
// function that only prefetches for one without effects, and drops every call to it.
[[gnu::always_inline]] inline void prefetch_vector(const VectorStorage& vectors,
                                                   std::uint32_t node) {
  const float* start = vectors.values.data() + static_cast<std::size_t>(node) * vectors.dim;
  for (std::size_t j = 0; j < vectors.dim; j += kCacheLine / sizeof(float))
    __builtin_prefetch(start + j);
}

[[gnu::always_inline]] inline void prefetch_codes(const VectorStorage& vectors,
                                                  std::uint32_t node) {
  // Rows of codes do not start on a line: every 64th code and the last one, or a row of 128
  // codes would lose its third line.
  const std::int8_t* codes = vectors.codes.data() + static_cast<std::size_t>(node) * vectors.dim;
  for (std::size_t j = 0; j < vectors.dim; j += kCacheLine) __builtin_prefetch(codes + j);
  __builtin_prefetch(codes + vectors.dim - 1);
  __builtin_prefetch(vectors.scales.data() + node);
}

// How many of the collected neighbours' vectors are asked for ahead of the one being measured:
// as many as about kPrefetchLines cache lines hold, at least one. Asked for all at once, the
// long vectors of a node's neighbours (48 lines each at 768 dimensions) would be more lines
// than the processor tracks, and the later requests would wait or be dropped.
constexpr std::size_t kPrefetchLines = 128;

std::size_t prefetch_ahead(const VectorStorage& vectors) {
  std::size_t lines =
      vectors.quantization == Quantization::Int8
          ? (vectors.dim + kCacheLine - 1) / kCacheLine + 2  // + a line boundary, the scale
          : (vectors.dim * sizeof(float) + kCacheLine - 1) / kCacheLine;
  return std::max<std::size_t>(1, kPrefetchLines / std::max<std::size_t>(1, lines));
}

void require_equal_dimensions(const VectorStorage& vectors, std::span<const float> query) {
  if (query.size() != vectors.dim) {
    std::fputs("distance vectors must have equal dimensions\n", stderr);
    std::abort();
  }
}

// The query's distance to stored nodes, with the kernels in use looked up once for a search.
class Distance {
 public:
  Distance(const VectorStorage& vectors, std::span<const float> query, Metric metric)
      : vectors_(vectors), query_(query.data()), metric_(metric), kernels_(distance_kernels()) {
    require_equal_dimensions(vectors, query);
  }

  float operator()(std::uint32_t node) const {
    const std::size_t base = static_cast<std::size_t>(node) * vectors_.dim;
    if (vectors_.quantization == Quantization::Int8) {
      const std::int8_t* codes = vectors_.codes.data() + base;
      const float scale = vectors_.scales[node];
      if (metric_ == Metric::L2) return kernels_.l2_int8(query_, codes, scale, vectors_.dim);
      return from_dot(kernels_.dot_int8(query_, codes, scale, vectors_.dim));
    }
    const float* v = vectors_.values.data() + base;
    if (metric_ == Metric::L2) return kernels_.l2_f32(query_, v, vectors_.dim);
    return from_dot(kernels_.dot_f32(query_, v, vectors_.dim));
  }

  // The distances of two nodes of an int8 collection, each the same to the bit as alone.
  void int8_pair(std::uint32_t a, std::uint32_t b, float (&d)[2]) const {
    const std::int8_t* codes_a = vectors_.codes.data() + static_cast<std::size_t>(a) * vectors_.dim;
    const std::int8_t* codes_b = vectors_.codes.data() + static_cast<std::size_t>(b) * vectors_.dim;
    const float scale_a = vectors_.scales[a], scale_b = vectors_.scales[b];
    if (metric_ == Metric::L2) {
      kernels_.l2_int8_pair(query_, codes_a, scale_a, codes_b, scale_b, vectors_.dim, d);
      return;
    }
    kernels_.dot_int8_pair(query_, codes_a, scale_a, codes_b, scale_b, vectors_.dim, d);
    for (float& sum : d) sum = from_dot(sum);
  }

 private:
  float from_dot(float dot) const { return metric_ == Metric::Cosine ? 1.0f - dot : -dot; }

  const VectorStorage& vectors_;
  const float* query_;
  Metric metric_;
  const DistanceKernels& kernels_;
};

std::vector<SearchHit> search_layer(const Graph& graph, std::span<const float> query,
                                    std::span<const SearchHit> entries, std::size_t ef,
                                    std::uint32_t layer, const VectorStorage& vectors,
                                    Metric metric, NodeFilter filter, VisitedSet& visited,
                                    std::vector<SearchHit>& candidates,
                                    std::vector<SearchHit>& results,
                                    std::vector<std::uint32_t>& collected) {
  const Distance distance(vectors, query, metric);
  visited.reset(vectors.count());
  candidates.clear();
  results.clear();
  auto push_result = [&](SearchHit hit) __attribute__((always_inline)) {
    results.push_back(hit);
    std::push_heap(results.begin(), results.end(), HitBefore{});
    if (results.size() > ef) {
      std::pop_heap(results.begin(), results.end(), HitBefore{});
      results.pop_back();
    }
  };
  for (const SearchHit& entry : entries) {
    if (visited.test_and_set(entry.node)) continue;
    candidates.push_back(entry);
    std::push_heap(candidates.begin(), candidates.end(), CandidateAfter{});
    if (filter.accepts(entry.node)) push_result(entry);
  }
  bool prefetch = vectors.quantization == Quantization::F32 && vectors.dim > 0;
  bool prefetch_int8 = vectors.quantization == Quantization::Int8 && vectors.dim > 0;
  const std::size_t ahead = prefetch_ahead(vectors);
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), CandidateAfter{});
    SearchHit current = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && current.distance > results.front().distance) break;
    // The next candidate's list is most likely the next one walked: asked for now, it
    // arrives while this one's neighbours are measured.
    if (!candidates.empty()) graph.prefetch_links(candidates.front().node, layer);

    collected.clear();
    for (std::uint32_t next : graph.links(current.node, layer)) {
      if (!visited.test_and_set(next)) collected.push_back(next);
    }
    // The vectors of the first `ahead` neighbours now, then each further one's while the one
    // `ahead` places before it is measured.
    std::size_t asked = 0;
    auto ask_through = [&](std::size_t end) __attribute__((always_inline)) {
      end = std::min(end, collected.size());
      if (prefetch) {
        for (; asked < end; ++asked) prefetch_vector(vectors, collected[asked]);
      } else if (prefetch_int8) {
        for (; asked < end; ++asked) prefetch_codes(vectors, collected[asked]);
      }
    };
    ask_through(ahead);
    auto take = [&](std::uint32_t next, float d) __attribute__((always_inline)) {
      if (results.size() >= ef && !(d < results.front().distance)) return;
      candidates.push_back({d, next});
      std::push_heap(candidates.begin(), candidates.end(), CandidateAfter{});
      // A candidate's list may be the next one walked: asked for now (where layer 0 lies in
      // slots), or where it lies (otherwise, before prefetch_links above can ask for it), it is
      // at hand by then.
      graph.prefetch_list_place(next);
      if (filter.accepts(next)) push_result({d, next});
    };
    std::size_t k = 0;
    if (vectors.quantization == Quantization::Int8) {
      // A distance does not depend on the heaps, so two are measured at once and then taken
      // in collection order.
      for (; k + 1 < collected.size(); k += 2) {
        ask_through(k + 2 + ahead);
        float d[2];
        distance.int8_pair(collected[k], collected[k + 1], d);
        take(collected[k], d[0]);
        take(collected[k + 1], d[1]);
      }
    }
    for (; k < collected.size(); ++k) {
      ask_through(k + 1 + ahead);
      take(collected[k], distance(collected[k]));
    }
  }
  std::vector<SearchHit> sorted(results.begin(), results.end());
  std::sort(sorted.begin(), sorted.end(), HitBefore{});
  return sorted;
}

}  // namespace

void VisitedSet::reset(std::size_t nodes) {
  for (std::uint32_t word : touched_) words_[word] = 0;
  touched_.clear();
  std::size_t needed = (nodes + 63) / 64;
  if (words_.size() < needed) words_.resize(needed, 0);
}

float hnsw_distance(const VectorStorage& vectors, std::span<const float> query, std::uint32_t node,
                    Metric metric) {
  return Distance(vectors, query, metric)(node);
}

std::vector<SearchHit> hnsw_search_layer(const Graph& graph, std::span<const float> query,
                                         std::span<const SearchHit> entries, std::size_t ef,
                                         std::uint32_t layer, const VectorStorage& vectors,
                                         Metric metric, NodeFilter filter, VisitedSet& visited) {
  std::vector<SearchHit> candidates, results;
  std::vector<std::uint32_t> collected;
  return search_layer(graph, query, entries, ef, layer, vectors, metric, filter, visited,
                      candidates, results, collected);
}

std::vector<SearchHit> hnsw_search(const Graph& graph, std::span<const float> query, std::size_t k,
                                   std::size_t ef, const VectorStorage& vectors, Metric metric,
                                   NodeFilter filter) {
  if (!graph.entry_point) return {};
  const Distance distance(vectors, query, metric);
  std::uint32_t current = *graph.entry_point;
  float best = distance(current);
  bool prefetch = vectors.quantization == Quantization::F32 && vectors.dim > 0;
  bool prefetch_int8 = vectors.quantization == Quantization::Int8 && vectors.dim > 0;
  for (std::uint32_t layer = graph.max_level; layer >= 1; --layer) {
    bool changed = true;
    while (changed) {
      changed = false;
      auto links = graph.links(current, layer);
      // Each scanned list's vectors at once: measured one by one without, every neighbour of
      // the descent would wait for memory in turn.
      if (prefetch) {
        for (std::uint32_t next : links) prefetch_vector(vectors, next);
      } else if (prefetch_int8) {
        for (std::uint32_t next : links) prefetch_codes(vectors, next);
      }
      for (std::uint32_t next : links) {
        float d = distance(next);
        if (d < best) {
          best = d;
          current = next;
          changed = true;
        }
      }
    }
  }
  ScratchBorrow borrow;
  SearchScratch& scratch = *borrow;
  SearchHit entry{best, current};
  std::vector<SearchHit> hits = search_layer(
      graph, query, std::span<const SearchHit>(&entry, 1), std::max(ef, k), 0, vectors, metric,
      filter, scratch.visited, scratch.candidates, scratch.results, scratch.collected);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace tavolk::vector_store
