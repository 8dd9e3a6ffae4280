// Data sets of the vector store's benchmarks, and the graph of an hnswlib index exported node
// for node into one of our collections, so that both libraries search exactly the same graph
// over the same vectors. Free of hnswlib's own header: the peer is compiled more than once,
// each build in a translation unit of its own (vector_peer_builds.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

// Our collection over an hnswlib index's graph: node n is hnswlib's internal id n, with its
// vector and its link lists on every layer. `Graph` reads one index of either build: an
// HnswPeer, or IndexGraph over hnswlib's own index (vector_peer_builds.hpp).
template <class Graph>
Collection export_graph(const Graph& index, std::size_t dim, Metric metric, std::uint32_t m,
                        std::uint32_t ef_construction, std::uint32_t ef_search) {
  std::size_t n = index.node_count();
  vector_store::VectorStorage vectors;
  vectors.dim = static_cast<std::uint32_t>(dim);
  vectors.values.resize(n * dim);
  vector_store::Graph graph;
  std::vector<std::string> ids(n);
  std::vector<std::optional<json::Value>> metadata(n);
  std::vector<std::uint8_t> deleted(n, 0);
  std::vector<std::uint32_t> links;
  for (std::size_t i = 0; i < n; ++i) {
    auto node = static_cast<std::uint32_t>(i);
    std::copy_n(index.vector(node), dim, vectors.values.data() + i * dim);
    ids[i] = std::to_string(index.label(node));
    for (int level = 0; level <= index.level(node); ++level) {
      auto list = index.links(node, level);
      links.assign(list.begin(), list.end());
      graph.add_layer(links);
    }
    graph.end_node();
  }
  graph.entry_point = index.entry_point();
  graph.max_level = index.max_level();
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
