// Shared pieces of the vector store's benchmarks: generated data sets, an hnswlib index built
// over them, and its graph exported node for node into one of our collections, so that both
// libraries search exactly the same graph over the same vectors.
#pragma once

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "tavolk/vector_store/collection.hpp"
#include "tavolk/vector_store/rng.hpp"

namespace tavolk::bench {

using vector_store::Collection;
using vector_store::Metric;
using Clock = std::chrono::steady_clock;

struct DataSet {
  std::size_t count = 0;
  std::size_t dim = 0;
  std::vector<float> values;  // count × dim
  const float* row(std::size_t i) const { return values.data() + i * dim; }
};

// Points around `clusters` random centres in [-1, 1] with uniform noise of width `spread`,
// optionally scaled to unit length.
inline DataSet clustered(std::size_t count, std::size_t dim, std::size_t clusters, bool unit,
                         std::uint64_t seed, float spread = 0.6f) {
  vector_store::SplitMix64 rng(seed);
  auto uniform = [&] { return static_cast<float>(rng.next() >> 40) / static_cast<float>(1 << 24); };
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = uniform() * 2.0f - 1.0f;
  DataSet data{count, dim, std::vector<float>(count * dim)};
  for (std::size_t i = 0; i < count; ++i) {
    const float* centre = centres.data() + (rng.next() % clusters) * dim;
    float* out = data.values.data() + i * dim;
    float norm = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      out[j] = centre[j] + (uniform() - 0.5f) * spread;
      norm += out[j] * out[j];
    }
    if (unit) {
      float inverse = 1.0f / std::sqrt(norm);
      for (std::size_t j = 0; j < dim; ++j) out[j] *= inverse;
    }
  }
  return data;
}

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

// Our collection over hnswlib's graph: node n is hnswlib's internal id n, with its vector
// and its link lists on every layer.
inline Collection export_graph(const hnswlib::HierarchicalNSW<float>& index, std::size_t dim,
                               Metric metric, std::uint32_t m, std::uint32_t ef_construction,
                               std::uint32_t ef_search) {
  std::size_t n = index.cur_element_count;
  vector_store::VectorStorage vectors;
  vectors.dim = static_cast<std::uint32_t>(dim);
  vectors.values.resize(n * dim);
  vector_store::Graph graph;
  std::vector<std::string> ids(n);
  std::vector<std::optional<json::Value>> metadata(n);
  std::vector<std::uint8_t> deleted(n, 0);
  std::vector<std::uint32_t> links;
  for (std::size_t i = 0; i < n; ++i) {
    auto node = static_cast<hnswlib::tableint>(i);
    std::copy_n(reinterpret_cast<const float*>(index.getDataByInternalId(node)), dim,
                vectors.values.data() + i * dim);
    ids[i] = std::to_string(index.getExternalLabel(node));
    for (int level = 0; level <= index.element_levels_[i]; ++level) {
      hnswlib::linklistsizeint* list = index.get_linklist_at_level(node, level);
      std::size_t count = index.getListCount(list);
      auto* data = reinterpret_cast<hnswlib::tableint*>(list + 1);
      links.assign(data, data + count);
      graph.add_layer(links);
    }
    graph.end_node();
  }
  graph.entry_point = index.enterpoint_node_;
  graph.max_level = static_cast<std::uint32_t>(index.maxlevel_);
  graph.m = m;
  graph.ef_construction = ef_construction;
  graph.ef_search = ef_search;
  vector_store::CollectionConfig config{
      static_cast<std::uint32_t>(dim), m, ef_construction, ef_search, metric,
      vector_store::Quantization::F32};
  auto built =
      vector_store::build_collection("bench", config, std::move(vectors), std::move(ids),
                                     std::move(metadata), std::move(deleted), std::move(graph));
  if (!built) {
    std::fprintf(stderr, "export failed: %s\n", built.error().display().c_str());
    std::exit(1);
  }
  return std::move(*built);
}

inline double median_microseconds(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return std::chrono::duration<double, std::micro>(times[times.size() / 2]).count();
}

}  // namespace tavolk::bench
