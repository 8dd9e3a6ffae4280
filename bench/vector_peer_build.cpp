// One build of hnswlib behind the HnswPeer interface; compiled once per build, with that
// build's flags, TAVOLK_PEER_BUILD naming the table it defines and TAVOLK_PEER_FLAGS the flags
// (vector_peer_builds.hpp).
//
// hnswlib is header-only and defines functions outside any namespace: wrapped in an unnamed
// namespace, every one of them is this translation unit's own. The headers it includes are
// included first, so that they stay where they belong.
#include <assert.h>
#include <cpuid.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <immintrin.h>
#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {
#include <hnswlib/hnswlib.h>
}  // namespace

#include "vector_peer_builds.hpp"

namespace tavolk::bench {
namespace {

using Index = hnswlib::HierarchicalNSW<float>;

// Wraps one hnswlib index and the space it measures with. The free build and load functions below
// create a Peer, fill its index and hand it out as an HnswPeer; they are what the table at the end
// points to. index_ is null until one of them has run, and the other methods dereference it
// unchecked. Searches go straight to hnswlib, while graph reads pass through a short-lived
// IndexGraph view.
class Peer final : public HnswPeer {
 public:
  Peer(std::size_t dim, PeerSpace space) {
    if (space == PeerSpace::L2) {
      space_ = std::make_unique<hnswlib::L2Space>(dim);
    } else {
      space_ = std::make_unique<hnswlib::InnerProductSpace>(dim);
    }
  }

  void build(const float* values, std::size_t count, std::size_t dim, std::size_t m,
             std::size_t ef_construction, unsigned threads) {
    index_ = std::make_unique<Index>(space_.get(), count, m, ef_construction, 100);
    // Point 0 goes in alone, so the workers start from an index that already has an entry point.
    // It is read unconditionally: count must be at least 1.
    index_->addPoint(values, 0);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Strides split the rest without overlap: with 4 threads, worker 0 takes 1, 5, 9 and
        // worker 1 takes 2, 6, 10. Insertion order varies between runs, so a node number need not
        // equal its label.
        for (std::size_t i = 1 + t; i < count; i += threads) index_->addPoint(values + i * dim, i);
      });
    }
    for (auto& worker : workers) worker.join();
  }

  void load(const std::string& path) { index_ = std::make_unique<Index>(space_.get(), path); }

  void set_ef(std::size_t ef) override { index_->setEf(ef); }
  void search(const float* query, std::size_t k, std::vector<std::size_t>& labels) override {
    auto result = index_->searchKnn(query, k);
    labels.resize(result.size());
    // The queue's top is the farthest hit, so labels fill from the back: of three hits, the
    // farthest lands in labels[2] and the nearest in labels[0].
    for (std::size_t i = result.size(); i-- > 0; result.pop()) labels[i] = result.top().second;
  }
  void save(const std::string& path) const override { index_->saveIndex(path); }

  std::size_t node_count() const override { return graph().node_count(); }
  const float* vector(std::uint32_t node) const override { return graph().vector(node); }
  std::size_t label(std::uint32_t node) const override { return graph().label(node); }
  int level(std::uint32_t node) const override { return graph().level(node); }
  std::span<const std::uint32_t> links(std::uint32_t node, int level) const override {
    return graph().links(node, level);
  }
  std::uint32_t entry_point() const override { return graph().entry_point(); }
  std::uint32_t max_level() const override { return graph().max_level(); }

 private:
  // The view dies with each call, but the pointers and spans it returns refer to the index's own
  // memory and last as long as that does.
  IndexGraph<Index> graph() const { return IndexGraph<Index>(*index_); }

  // Declared before index_ so that it is destroyed after it: the index keeps a pointer to the
  // space's dimension.
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<Index> index_;
};

std::unique_ptr<HnswPeer> build(const float* values, std::size_t count, std::size_t dim,
                                PeerSpace space, std::size_t m, std::size_t ef_construction,
                                unsigned threads) {
  auto peer = std::make_unique<Peer>(dim, space);
  peer->build(values, count, dim, m, ef_construction, threads);
  return peer;
}

// dim and space must match those the saved index was built with.
std::unique_ptr<HnswPeer> load(const std::string& path, std::size_t dim, PeerSpace space) {
  auto peer = std::make_unique<Peer>(dim, space);
  peer->load(path);
  return peer;
}

}  // namespace

// The header's extern declaration gives this const external linkage, so the macro must expand to a
// name declared there.
const PeerBuild TAVOLK_PEER_BUILD{TAVOLK_PEER_NAME, TAVOLK_PEER_FLAGS, build, load};

}  // namespace tavolk::bench
