// Writes a vector store snapshot for the end-to-end suite: "articles" (1200 clustered cosine
// vectors, 16 dimensions, an HNSW graph of several layers), "faces" (400 L2 vectors, int8,
// ef_search 40 where the others have 32) and "draft" (one vector, too few for a recall
// measurement). On every layer it reaches, each node links to its nearest neighbours and to as
// many random nodes, which leaves approximate search short of exact at small ef, as a real
// index is. The same arguments give the same bytes.
//
// usage: tavolk-make-vector-file PATH [SEQUENCE]
// A later SEQUENCE writes the same collections as a newer image of the store.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tavolk/testing/vector_files.hpp"

namespace {

using tavolk::testing::Bytes;
using tavolk::testing::VectorCollectionSpec;
using tavolk::testing::VectorNodeSpec;
using tavolk::testing::VectorSnapshotSpec;

float distance(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

struct Shape {
  std::string name;
  std::uint32_t nodes;
  std::uint32_t dim;
  std::uint8_t metric;
  std::uint8_t encoding;
  std::uint32_t m;
  std::uint32_t ef_search;
  std::uint32_t clusters;
  std::uint32_t seed;
};

VectorCollectionSpec build(const Shape& shape) {
  std::mt19937 random(shape.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<double> uniform(1e-9, 1.0);

  std::vector<std::vector<float>> centres(shape.clusters, std::vector<float>(shape.dim));
  for (auto& centre : centres)
    for (float& v : centre) v = normal(random) * 3.0f;
  std::vector<std::vector<float>> points(shape.nodes, std::vector<float>(shape.dim));
  std::vector<std::uint32_t> levels(shape.nodes);
  std::uint32_t top = 0;
  const double scale = 1.0 / std::log(static_cast<double>(shape.m));
  for (std::uint32_t i = 0; i < shape.nodes; ++i) {
    const auto& centre = centres[i % shape.clusters];
    for (std::uint32_t d = 0; d < shape.dim; ++d) points[i][d] = centre[d] + normal(random);
    if (shape.metric == 0) {
      float norm = std::sqrt(
          std::inner_product(points[i].begin(), points[i].end(), points[i].begin(), 0.0f));
      for (float& v : points[i]) v /= norm;
    }
    levels[i] = static_cast<std::uint32_t>(-std::log(uniform(random)) * scale);
    top = std::max(top, levels[i]);
  }

  VectorCollectionSpec collection;
  collection.name = shape.name;
  collection.dim = shape.dim;
  collection.metric = shape.metric;
  collection.encoding = shape.encoding;
  collection.m = shape.m;
  collection.ef_construction = 100;
  collection.ef_search = shape.ef_search;
  collection.max_level = top;
  collection.entry_point = 0;
  for (std::uint32_t i = 0; i < shape.nodes; ++i)
    if (levels[i] == top) {
      collection.entry_point = i;
      break;
    }

  for (std::uint32_t i = 0; i < shape.nodes; ++i) {
    VectorNodeSpec node;
    node.id = shape.name + "-" + std::to_string(i);
    node.metadata = "{\"n\":" + std::to_string(i) + "}";
    node.layers.assign(levels[i] + 1, {});
    for (std::uint32_t layer = 0; layer <= levels[i]; ++layer) {
      std::vector<std::pair<float, std::uint32_t>> near;
      for (std::uint32_t j = 0; j < shape.nodes; ++j)
        if (j != i && levels[j] >= layer) near.emplace_back(distance(points[i], points[j]), j);
      // Half the links go to the nearest nodes, half to random ones, so that a search can
      // leave the cluster it starts in.
      const std::size_t links =
          std::min<std::size_t>(near.size(), layer == 0 ? 2 * shape.m : shape.m);
      const std::size_t keep = links / 2;
      std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(keep), near.end());
      std::vector<std::uint32_t>& linked = node.layers[layer];
      for (std::size_t k = 0; k < keep; ++k) linked.push_back(near[k].second);
      if (links > keep) {
        std::uniform_int_distribution<std::size_t> pick(keep, near.size() - 1);
        while (linked.size() < links) {
          const std::uint32_t other = near[pick(random)].second;
          if (std::find(linked.begin(), linked.end(), other) == linked.end())
            linked.push_back(other);
        }
      }
    }
    if (shape.encoding == 1) {
      float largest = 0;
      for (float v : points[i]) largest = std::max(largest, std::fabs(v));
      node.scale = largest > 0 ? largest / 127.0f : 1.0f;
      for (float v : points[i])
        node.codes.push_back(static_cast<std::int8_t>(std::lround(v / node.scale)));
    } else {
      node.values = points[i];
    }
    collection.nodes.push_back(std::move(node));
  }
  return collection;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: tavolk-make-vector-file PATH [SEQUENCE]\n";
    return 2;
  }
  VectorSnapshotSpec spec;
  spec.version = 2;
  spec.sequence = argc == 3 ? std::stoull(argv[2]) : 1;
  spec.collections.push_back(build({"articles", 1200, 16, 0, 0, 8, 32, 24, 7}));
  spec.collections.push_back(build({"faces", 400, 8, 1, 1, 8, 40, 6, 11}));
  spec.collections.push_back(build({"draft", 1, 4, 1, 0, 8, 32, 1, 13}));
  const Bytes image = tavolk::testing::write_vector_snapshot(spec);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    std::cerr << "could not write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
