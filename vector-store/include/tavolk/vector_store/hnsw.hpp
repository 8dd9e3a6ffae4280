// Nearest-neighbour search over a collection's HNSW graph: a greedy descent through the
// upper layers, then a best-first search of layer 0 with a bounded result set. The node
// filter limits the results only; rejected nodes still lead the search onward, and deleted
// nodes are not special (a caller that must not see them rejects them in its filter).
//
// Thread safety: any number of threads may search one collection at once. Each thread uses
// its own visited set and heaps, borrowed for the duration of one search.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "tavolk/vector_store/collection.hpp"

namespace tavolk::vector_store {

struct SearchHit {
  float distance = 0;
  std::uint32_t node = 0;
  bool operator==(const SearchHit&) const = default;
};

// Hit order: distances under IEEE 754 totalOrder (-NaN < -inf < ... < -0 < +0 < ... < +NaN),
// equal distances by node number, smaller first.
inline std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}
inline bool hit_before(const SearchHit& a, const SearchHit& b) {
  std::int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.node < b.node;
}

// A predicate over node numbers that a search calls without allocating; a default-made
// filter accepts every node.
class NodeFilter {
 public:
  NodeFilter() = default;
  template <class F>
  explicit NodeFilter(const F& predicate)
      : object_(&predicate), call_([](const void* object, std::uint32_t node) {
          return (*static_cast<const F*>(object))(node);
        }) {}
  bool accepts(std::uint32_t node) const { return call_ == nullptr || call_(object_, node); }

 private:
  const void* object_ = nullptr;
  bool (*call_)(const void*, std::uint32_t) = nullptr;
};

// Which nodes one search has visited: a bitset in 64-bit words plus the list of words that
// became non-zero, so that a reset clears only those.
class VisitedSet {
 public:
  // Clears the words touched since the last reset and grows to hold `nodes` nodes.
  void reset(std::size_t nodes);
  // Marks the node; answers whether it was already marked. Inlined always: a search calls it
  // for every neighbour it walks.
  [[gnu::always_inline]] bool test_and_set(std::uint32_t node) {
    std::uint64_t& word = words_[node >> 6];
    std::uint64_t bit = std::uint64_t{1} << (node & 63);
    if (word & bit) return true;
    if (word == 0) touched_.push_back(node >> 6);
    word |= bit;
    return false;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> touched_;
};

// Distance of `query` (dim components) to the stored node; smaller is closer. Cosine is
// 1 - dot (no normalisation), l2 the squared Euclidean distance, dot the negated dot product.
// Aborts with "distance vectors must have equal dimensions" for a query of another length.
float hnsw_distance(const VectorStorage& vectors, std::span<const float> query, std::uint32_t node,
                    Metric metric);

// At most k hits in hit order; layer 0 is searched with the bound max(ef, k).
std::vector<SearchHit> hnsw_search(const Graph& graph, std::span<const float> query, std::size_t k,
                                   std::size_t ef, const VectorStorage& vectors, Metric metric,
                                   NodeFilter filter = {});
inline std::vector<SearchHit> hnsw_search(const Collection& collection,
                                          std::span<const float> query, std::size_t k,
                                          std::size_t ef, NodeFilter filter = {}) {
  return hnsw_search(collection.graph(), query, k, ef, collection.vectors(), collection.metric(),
                     filter);
}

// Best-first search of one layer from the entry hits; at most ef hits in hit order. Uses
// `visited` (reset first) and no other state.
std::vector<SearchHit> hnsw_search_layer(const Graph& graph, std::span<const float> query,
                                         std::span<const SearchHit> entries, std::size_t ef,
                                         std::uint32_t layer, const VectorStorage& vectors,
                                         Metric metric, NodeFilter filter, VisitedSet& visited);

}  // namespace tavolk::vector_store
