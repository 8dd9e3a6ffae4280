// hnswlib as this program is compiled, used directly: an index built over a data set, for the
// benchmarks that need hnswlib's own interface (saving and loading its file). The data sets and
// the graph's export are in vector_bench_data.hpp.
#pragma once

#include <hnswlib/hnswlib.h>

#include <memory>
#include <thread>
#include <vector>

#include "vector_bench_data.hpp"
#include "vector_peer_builds.hpp"

namespace tavolk::bench {

struct PeerIndex {
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

// hnswlib's index over the data, point i under label i, built on `threads` threads.
inline PeerIndex build_peer(const DataSet& data, Metric metric, std::size_t m,
                            std::size_t ef_construction, unsigned threads) {
  PeerIndex peer;
  if (metric == Metric::L2) {
    peer.space = std::make_unique<hnswlib::L2Space>(data.dim);
  } else {
    peer.space = std::make_unique<hnswlib::InnerProductSpace>(data.dim);
  }
  peer.index = std::make_unique<hnswlib::HierarchicalNSW<float>>(peer.space.get(), data.count, m,
                                                                 ef_construction, 100);
  peer.index->addPoint(data.row(0), 0);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = 1 + t; i < data.count; i += threads)
        peer.index->addPoint(data.row(i), i);
    });
  }
  for (auto& worker : workers) worker.join();
  return peer;
}

inline Collection export_graph(const hnswlib::HierarchicalNSW<float>& index, std::size_t dim,
                               Metric metric, std::uint32_t m, std::uint32_t ef_construction,
                               std::uint32_t ef_search) {
  return export_graph(IndexGraph<hnswlib::HierarchicalNSW<float>>(index), dim, metric, m,
                      ef_construction, ef_search);
}

}  // namespace tavolk::bench
