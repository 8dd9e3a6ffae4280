/*
 * Checks hnsw_search by comparing it with vector_exact_search on generated graphs, and by pinning
 * its behaviour on small hand-linked ones where the order of visits can be followed. The helpers
 * fill a VectorCollectionSpec, collection_from turns it into a Collection, and the tests query
 * that with and without a NodeFilter. The rest checks what the search relies on: the distance of
 * each metric and encoding, the order of hits, and two misuses that must end the process.
 */
#include "tavolk/vector_store/hnsw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "tavolk/vector_store/recall.hpp"
#include "tavolk/vector_store/rng.hpp"
#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

using tavolk::testing::VectorCollectionSpec;
using tavolk::testing::VectorNodeSpec;
using testing::collection_from;

// A graph complete on every layer: node i has level 2 when i % 25 == 0, level 1 when
// i % 5 == 0, else 0, and every node of a layer links to every other node of that layer.
VectorCollectionSpec complete_graph(std::uint8_t metric, std::uint8_t encoding, std::uint32_t n,
                                    std::uint32_t dim, std::uint64_t seed) {
  SplitMix64 rng(seed);
  auto unit = [&] {
    // The top 24 bits fit a float exactly, so the result lies in [-0.5, 0.5).
    return static_cast<float>(rng.next() >> 40) / static_cast<float>(1 << 24) - 0.5f;
  };
  VectorCollectionSpec spec;
  spec.name = "complete";
  spec.dim = dim;
  spec.metric = metric;
  spec.encoding = encoding;
  spec.entry_point = 0;
  spec.max_level = 2;
  // Node 0 gets level 2, which matches entry_point 0 and max_level 2 above. With n = 60, layer 2
  // holds nodes 0, 25 and 50, and layer 1 holds the 12 multiples of 5.
  auto level = [](std::uint32_t i) { return i % 25 == 0 ? 2u : i % 5 == 0 ? 1u : 0u; };
  for (std::uint32_t i = 0; i < n; ++i) {
    VectorNodeSpec node;
    node.id = std::to_string(i);
    node.layers.assign(level(i) + 1, {});
    for (std::uint32_t layer = 0; layer <= level(i); ++layer) {
      for (std::uint32_t j = 0; j < n; ++j) {
        // A link is added only if its target also reaches this layer, so the search never steps to
        // a node that has no link list there.
        if (j != i && level(j) >= layer) node.layers[layer].push_back(j);
      }
    }
    for (std::uint32_t d = 0; d < dim; ++d) {
      node.values.push_back(unit());
      // Codes span -127 to 127. Values and codes are both drawn whatever the encoding, so the
      // random sequence does not depend on it.
      node.codes.push_back(static_cast<std::int8_t>(static_cast<int>(rng.next() % 255) - 127));
    }
    // Each node has its own scale, so using another node's scale would change the distances.
    node.scale = 0.01f + static_cast<float>(i) * 0.001f;
    spec.nodes.push_back(std::move(node));
  }
  return spec;
}

TEST(HnswSearch, EqualsTheExactScanOnCompleteGraphsWithDistinctDistances) {
  for (std::uint8_t metric : {0, 1, 2}) {
    for (std::uint8_t encoding : {0, 1}) {
      Collection collection =
          collection_from(complete_graph(metric, encoding, 60, 13, metric * 7 + encoding));
      SplitMix64 rng(99);
      for (int q = 0; q < 20; ++q) {
        std::vector<float> query(13);
        for (float& x : query) x = static_cast<float>(rng.next() % 1000) / 1000.0f - 0.5f;
        for (std::size_t k : {1, 5, 10}) {
          // The bounds cover ef below k, ef between the k values, and ef above the 60 nodes.
          for (std::size_t ef : {1, 10, 64}) {
            auto hits = hnsw_search(collection, query, k, ef);
            auto exact = vector_exact_search(collection, query, k);
            std::set<float> distances;
            // The set drops repeated distances, so a smaller size reveals a tie. Ties must be
            // ruled out because a full heap refuses an equally distant node, and the result would
            // then depend on the order of visits.
            for (const auto& hit : exact) distances.insert(hit.distance);
            ASSERT_EQ(distances.size(), exact.size()) << "distances must be distinct";
            EXPECT_EQ(hits, exact)
                << int(metric) << "/" << int(encoding) << " k=" << k << " ef=" << ef;
          }
        }
      }
    }
  }
}

TEST(HnswSearch, FilterLimitsResultsOnly) {
  Collection collection = collection_from(complete_graph(1, 0, 40, 4, 5));
  std::vector<float> query(4, 0.1f);
  auto odd = [](std::uint32_t node) { return node % 2 == 1; };
  // Entry node 0 is even and so rejected, yet its links must still be followed to reach the odd
  // nodes.
  auto hits = hnsw_search(collection, query, 5, 50, NodeFilter(odd));
  EXPECT_EQ(hits, vector_exact_search(collection, query, 5, NodeFilter(odd)));
  auto none = [](std::uint32_t) { return false; };
  EXPECT_TRUE(hnsw_search(collection, query, 5, 50, NodeFilter(none)).empty());
}

// A chain 0 -> 1 -> 2 on one dimension: the query sits on node 2.
VectorCollectionSpec chain() {
  VectorCollectionSpec spec;
  spec.name = "chain";
  spec.dim = 1;
  spec.entry_point = 0;
  for (float x : {100.0f, 50.0f, 0.0f}) {
    VectorNodeSpec node;
    node.id = std::to_string(spec.nodes.size());
    node.values = {x};
    spec.nodes.push_back(node);
  }
  // Links run forward only, so node 2 can be reached from the entry point only through node 1.
  spec.nodes[0].layers = {{1}};
  spec.nodes[1].layers = {{2}};
  return spec;
}

TEST(HnswSearch, RejectedNodeStillLeadsTheSearchOnward) {
  Collection collection = collection_from(chain());
  std::vector<float> query{0.0f};
  // This rejects the one node on the way to node 2. A search that dropped rejected nodes instead
  // of expanding them would end with node 0.
  auto not_one = [](std::uint32_t node) { return node != 1; };
  auto hits = hnsw_search(collection, query, 1, 1, NodeFilter(not_one));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node, 2u);
}

TEST(HnswSearch, EmptyCollectionAndEfBelowK) {
  Collection empty = collection_from(tavolk::testing::ring_collection("e", 0));
  std::vector<float> q2{0.0f, 0.0f};
  EXPECT_TRUE(hnsw_search(empty, q2, 3, 3).empty());

  // ef 1 with k 3 still searches with a bound of 3 and returns three hits.
  Collection chained = collection_from(chain());
  std::vector<float> query{0.0f};
  auto hits = hnsw_search(chained, query, 3, 1);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].node, 2u);
  EXPECT_EQ(hits[2].node, 0u);
}

// Nodes on one dimension; node 0 is the entry point and links to the others in `order`.
Collection star(std::vector<float> positions, std::vector<std::uint32_t> order,
                std::uint32_t entry) {
  VectorCollectionSpec spec;
  spec.name = "star";
  spec.dim = 1;
  spec.entry_point = entry;
  for (float x : positions) {
    VectorNodeSpec node;
    node.id = std::to_string(spec.nodes.size());
    node.values = {x};
    spec.nodes.push_back(node);
  }
  // Only the entry node gets links, so `order` alone decides when the other nodes are met.
  spec.nodes[entry].layers = {order};
  return collection_from(spec);
}

TEST(HnswSearch, TiesFollowHitOrder) {
  std::vector<float> query{0.0f};
  // Equal distances come back smaller node first.
  auto hits = hnsw_search(star({1, -1, 1, -1}, {1, 2, 3}, 0), query, 4, 4);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ((std::vector<std::uint32_t>{hits[0].node, hits[1].node, hits[2].node, hits[3].node}),
            (std::vector<std::uint32_t>{0, 1, 2, 3}));

  // A full heap does not take a node at the worst kept distance, whatever its number.
  hits = hnsw_search(star({9, 1, 5, 1}, {1}, 3), query, 1, 1);
  ASSERT_EQ(hits.size(), 1u);
  // Entry node 3 fills the single slot. Node 1 is equally far and has the smaller number, but
  // still does not replace it.
  EXPECT_EQ(hits[0].node, 3u);

  // Overfilling: of the two hits at the worst distance the larger node number leaves.
  hits = hnsw_search(star({9, 9, 0.5f, 1, 9, 1}, {3, 2}, 5), query, 2, 2);
  // Nodes 5 and 3, both at position 1, fill the heap, then node 2 at 0.5 makes it overflow and
  // node 5 leaves. The link order {3, 2} matters: with node 2 met first, node 3 would find a full
  // heap and be refused.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, 2u);
  EXPECT_EQ(hits[1].node, 3u);
}

TEST(HnswDistance, MetricsAndEncodings) {
  VectorCollectionSpec spec;
  spec.name = "d";
  spec.dim = 2;
  spec.entry_point = 0;
  for (auto v : {std::vector<float>{0, 0}, {3, 4}, {1, 0}, {-1, 0}, {2, 2}}) {
    VectorNodeSpec node;
    node.id = std::to_string(spec.nodes.size());
    node.values = v;
    spec.nodes.push_back(node);
  }
  Collection c = collection_from(spec);
  const VectorStorage& v = c.vectors();
  std::vector<float> origin{0, 0}, x{1, 0};
  // L2 is the squared distance, 9 + 16 = 25, with no root taken.
  EXPECT_EQ(hnsw_distance(v, origin, 1, Metric::L2), 25.0f);
  // Cosine is one minus the dot product with no normalising: 1 - 1 = 0 here, 1 - (-1) = 2 for node
  // 3, and 1 - 2 = -1 for node 4.
  EXPECT_EQ(hnsw_distance(v, x, 2, Metric::Cosine), 0.0f);
  EXPECT_EQ(hnsw_distance(v, x, 3, Metric::Cosine), 2.0f);
  EXPECT_LT(hnsw_distance(v, x, 4, Metric::Cosine), 0.0f);  // not unit length
  EXPECT_LT(hnsw_distance(v, x, 1, Metric::Dot), hnsw_distance(v, x, 2, Metric::Dot));
  // The dot product is negated so that a larger product sorts as nearer.
  EXPECT_EQ(hnsw_distance(v, x, 1, Metric::Dot), -3.0f);

  VectorCollectionSpec quantized;
  quantized.name = "q";
  quantized.dim = 2;
  quantized.encoding = 1;
  quantized.entry_point = 0;
  VectorNodeSpec node;
  node.id = "a";
  // Scaled by 0.5 the codes become {1, -0.5}: L2 from the origin is 1 + 0.25, the dot product with
  // {1, 1} is 0.5. These values are exact in binary, so equality can be tested.
  node.codes = {2, -1};
  node.scale = 0.5f;
  quantized.nodes.push_back(node);
  Collection q = collection_from(quantized);
  std::vector<float> components;
  q.vectors().vector_of(0, components);
  EXPECT_EQ(components, (std::vector<float>{1.0f, -0.5f}));
  EXPECT_EQ(hnsw_distance(q.vectors(), origin, 0, Metric::L2), 1.25f);
  std::vector<float> ones{1, 1};
  EXPECT_EQ(hnsw_distance(q.vectors(), ones, 0, Metric::Dot), -0.5f);
  EXPECT_EQ(hnsw_distance(q.vectors(), ones, 0, Metric::Cosine), 0.5f);
}

TEST(HitOrder, IsTotalOrderThenNode) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float ordered[] = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    // The earlier distance carries the larger node number, so the test fails if the node is
    // compared first. It also fails if -0.0 and 0.0 count as equal, since node 0 would then win.
    EXPECT_TRUE(hit_before({ordered[i], 9}, {ordered[i + 1], 0})) << i;
    EXPECT_FALSE(hit_before({ordered[i + 1], 0}, {ordered[i], 9})) << i;
  }
  EXPECT_TRUE(hit_before({1.0f, 1}, {1.0f, 2}));
  // A hit does not come before itself, as the strict ordering of the standard sorts and heaps
  // requires.
  EXPECT_FALSE(hit_before({1.0f, 2}, {1.0f, 2}));
}

TEST(HnswDistanceDeathTest, QueryOfAnotherLengthStops) {
  Collection c = collection_from(tavolk::testing::ring_collection("r", 2));
  std::vector<float> query{1.0f};
  EXPECT_DEATH(hnsw_distance(c.vectors(), query, 0, Metric::L2),
               "distance vectors must have equal dimensions");
}

TEST(HnswSearchDeathTest, SearchingFromInsideAFilterStops) {
  Collection c = collection_from(complete_graph(1, 0, 10, 2, 3));
  std::vector<float> query{0.0f, 0.0f};
  // The filter runs while the outer search is in progress, so its own search begins before the
  // first has finished.
  auto nested = [&](std::uint32_t) { return !hnsw_search(c, query, 1, 1).empty(); };
  EXPECT_DEATH(hnsw_search(c, query, 1, 1, NodeFilter(nested)), "borrowed twice");
}

}  // namespace
}  // namespace tavolk::vector_store
