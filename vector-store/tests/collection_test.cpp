/*
 * Tests how collections are built, how graphs read after sealing, and what the statistics and the
 * compact JSON length report. The parameter tests call build_collection directly and reduce its
 * result to a string, so that one table can hold successes and failures. The collection tests
 * start from ring_collection, change the spec where needed and turn it into a collection with
 * collection_from. Inputs are small enough to work out the expected numbers by hand.
 */
#include "tavolk/vector_store/collection.hpp"

#include <gtest/gtest.h>

#include "tavolk/core/json/read.hpp"
#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

using tavolk::testing::ring_collection;
using tavolk::testing::VectorCollectionSpec;
using tavolk::testing::VectorNodeSpec;
using testing::collection_from;

// Builds one node per id, each with a single empty layer, and returns "ok" or the error text. The
// vector storage gets a dim but no components, so the helper suits checks on parameters and ids,
// not on vector data.
std::string build_outcome(CollectionConfig config, std::vector<std::string> ids = {},
                          std::vector<std::uint8_t> deleted = {}) {
  VectorStorage vectors;
  vectors.dim = config.dim;
  std::vector<std::optional<json::Value>> metadata(ids.size());
  Graph graph;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    graph.add_layer({});
    graph.end_node();
  }
  auto built = build_collection("docs", config, std::move(vectors), std::move(ids),
                                std::move(metadata), std::move(deleted), std::move(graph));
  return built ? "ok" : built.error().display();
}

// m and the ef values are 64 bits wide so that a case can hold 4294967296, one more than the
// largest ef allowed.
struct ParameterCase {
  std::uint32_t dim;
  std::uint64_t m, ef_construction, ef_search;
  std::string expected;
};

TEST(BuildCollection, ChecksParametersInOrder) {
  const std::string dim =
      "corrupt database file: collection 'docs': invalid argument: dim must be between 1 and 65536";
  const std::string m =
      "corrupt database file: collection 'docs': invalid argument: m must be between 2 and 256";
  const std::string ef =
      "corrupt database file: collection 'docs': invalid argument: ef values must be integers "
      "between 1 and 4294967295";
  // The last two rows break several parameters at once to fix the order of the checks: m = 1 with
  // both ef values 0 reports m, and adding dim = 0 reports dim.
  const ParameterCase cases[] = {
      {1, 16, 200, 64, "ok"},    {65536, 16, 200, 64, "ok"}, {0, 16, 200, 64, dim},
      {65537, 16, 200, 64, dim}, {4, 2, 1, 1, "ok"},         {4, 256, 4294967295, 4294967295, "ok"},
      {4, 1, 200, 64, m},        {4, 257, 200, 64, m},       {4, 300, 200, 64, m},
      {4, 16, 200, 0, ef},       {4, 16, 0, 64, ef},         {4, 16, 4294967296, 64, ef},
      {4, 1, 0, 0, m},           {0, 1, 0, 0, dim},
  };
  for (const auto& c : cases) {
    CollectionConfig config{c.dim,       c.m,        c.ef_construction,
                            c.ef_search, Metric::L2, Quantization::F32};
    EXPECT_EQ(build_outcome(config), c.expected) << c.dim << " " << c.m << " " << c.ef_search;
  }
}

// Only live records have to have distinct ids. In the second call the middle "a" is the only live
// one, so it collides with nothing.
TEST(BuildCollection, DuplicateLiveIdsAreRefusedDeletedOnesAreNot) {
  CollectionConfig config{2, 16, 200, 64, Metric::L2, Quantization::F32};
  EXPECT_EQ(build_outcome(config, {"a", "a"}, {0, 0}),
            "corrupt database file: collection 'docs': duplicate id 'a'");
  EXPECT_EQ(build_outcome(config, {"a", "a", "a"}, {1, 0, 1}), "ok");

  // Nodes 0 and 2 share the id but node 0 is deleted, so the lookup must give 2, and 3 - 1 = 2
  // records stay live.
  VectorCollectionSpec spec = ring_collection("c", 3);
  spec.nodes[0].id = "a";
  spec.nodes[0].deleted = true;
  spec.nodes[2].id = "a";
  Collection collection = collection_from(spec);
  EXPECT_EQ(collection.find_id("a"), 2u);
  EXPECT_EQ(collection.live_count(), 2u);
}

// Layer 0 read before and after seal, node by node, for graphs on either side of the slots'
// memory bound: lists of about one length (slots), empty lists (slots of the length word
// alone), and one list far longer than the rest (left end to end). Upper layers are untouched.
TEST(Graph, SealedLayerZeroReadsTheSameInSlotsOrNot) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> lists;
    bool in_slots;
  };
  std::vector<Case> cases;
  Case regular{"regular", {}, true};
  // Lists are 8 to 12 long, close enough for slots of equal size. Node 0 gets 7, 14, 21, 28, 35,
  // 42, 49 and 6; as 7 and 50 share no factor, no list repeats a node or names its own.
  for (std::uint32_t i = 0; i < 50; ++i) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t j = 1; j <= 8 + i % 5; ++j) list.push_back((i + j * 7) % 50);
    regular.lists.push_back(list);
  }
  cases.push_back(regular);
  cases.push_back({"empty", std::vector<std::vector<std::uint32_t>>(10), true});
  // Slots as long as the longest list would need 40 * 500 = 20000 places for 39 * 2 + 500 = 578
  // links, so the layer must stay out of slots.
  Case one_long{"one long list", std::vector<std::vector<std::uint32_t>>(40, {1, 2}), false};
  one_long.lists[17].assign(500, 3);
  cases.push_back(one_long);
  for (const Case& c : cases) {
    Graph graph;
    for (std::uint32_t i = 0; i < c.lists.size(); ++i) {
      graph.add_layer(c.lists[i]);
      // Every third node also gets a layer 1 that links to itself, so a list read from the wrong
      // node shows up at once.
      if (i % 3 == 0) graph.add_layer(std::vector<std::uint32_t>{i});
      graph.end_node();
    }
    graph.seal();
    EXPECT_EQ(graph.layer0_in_slots(), c.in_slots) << c.name;
    // A wrong count has to end the test here, because the loop below reads nodes by index.
    ASSERT_EQ(graph.node_count(), c.lists.size()) << c.name;
    for (std::uint32_t i = 0; i < c.lists.size(); ++i) {
      auto links = graph.links(i, 0);
      EXPECT_EQ(std::vector<std::uint32_t>(links.begin(), links.end()), c.lists[i])
          << c.name << " node " << i;
      ASSERT_EQ(graph.level_count(i), i % 3 == 0 ? 2u : 1u) << c.name << " node " << i;
      if (i % 3 == 0) {
        auto upper = graph.links(i, 1);
        EXPECT_EQ(std::vector<std::uint32_t>(upper.begin(), upper.end()),
                  std::vector<std::uint32_t>{i})
            << c.name << " node " << i;
      }
    }
  }
}

// The average degree must come out as 0 and not as the result of 0 / 0.
TEST(CollectionStats, EmptyCollection) {
  Collection collection = collection_from(ring_collection("empty", 0));
  CollectionStats stats = vector_collection_stats(collection);
  EXPECT_EQ(stats.live, 0u);
  EXPECT_EQ(stats.deleted, 0u);
  EXPECT_TRUE(stats.nodes_per_layer.empty());
  EXPECT_EQ(stats.avg_degree, 0.0);
  EXPECT_EQ(stats.unreachable, 0u);
  EXPECT_EQ(stats.vector_bytes, 0u);
  EXPECT_EQ(stats.graph_bytes, 0u);
  EXPECT_EQ(stats.metadata_bytes, 0u);
}

TEST(CollectionStats, OneNodeWithoutLinks) {
  CollectionStats stats = vector_collection_stats(collection_from(ring_collection("one", 1)));
  EXPECT_EQ(stats.nodes_per_layer, std::vector<std::uint64_t>{1});
  EXPECT_EQ(stats.avg_degree, 0.0);
  EXPECT_EQ(stats.unreachable, 0u);
  // 24 bytes for the node and 24 for its one layer list, with no links to add. The 8 vector bytes
  // below are two 4-byte components.
  EXPECT_EQ(stats.graph_bytes, 48u);
  EXPECT_EQ(stats.vector_bytes, 8u);
  EXPECT_EQ(stats.live, 1u);
}

// Node 0 (entry, two layers) -> 1 (deleted) -> 2 on layer 0; node 3 is linked from node 0
// on layer 1 only.
VectorCollectionSpec reachability_graph() {
  VectorCollectionSpec spec = ring_collection("g", 4);
  spec.max_level = 1;
  // Node 3 links to node 0 on layer 0, but no layer 0 list names node 3, so a walk along that
  // layer cannot arrive there.
  spec.nodes[0].layers = {{1}, {3}};
  spec.nodes[1].layers = {{2}};
  spec.nodes[1].deleted = true;
  spec.nodes[2].layers = {{}};
  spec.nodes[3].layers = {{0}, {0}};
  // The two texts are 7 and 4 bytes long, which makes the 11 metadata bytes expected below. A
  // stored null counts as metadata.
  spec.nodes[0].metadata = R"({"a":1})";
  spec.nodes[2].metadata = "null";
  return spec;
}

TEST(CollectionStats, ReachabilityLayersAndSizes) {
  Collection collection = collection_from(reachability_graph());
  CollectionStats stats = vector_collection_stats(collection);
  // Node 2 is reached through the deleted node 1; node 3 only from layer 1.
  EXPECT_EQ(stats.unreachable, 1u);
  EXPECT_EQ(stats.live, 3u);
  EXPECT_EQ(stats.deleted, 1u);
  EXPECT_EQ(stats.nodes_per_layer, (std::vector<std::uint64_t>{4, 2}));
  // Counts layer 0 only and includes the deleted node: 1 + 1 + 0 + 1 links over 4 nodes. The two
  // links on layer 1 appear only in the byte count.
  EXPECT_DOUBLE_EQ(stats.avg_degree, 3.0 / 4.0);
  // 4 nodes × 24, 6 layer lists × 24, 5 links × 4.
  EXPECT_EQ(stats.graph_bytes, 4u * 24 + 6u * 24 + 5u * 4);
  EXPECT_EQ(stats.metadata_bytes, 7u + 4u);
  EXPECT_EQ(stats.vector_bytes, 4u * 2 * 4);
}

TEST(CollectionStats, Int8VectorBytes) {
  VectorCollectionSpec spec = ring_collection("q", 3, 5);
  spec.encoding = 1;
  for (auto& node : spec.nodes) {
    node.codes = {1, 2, 3, 4, 5};
    node.scale = 0.5f;
  }
  CollectionStats stats = vector_collection_stats(collection_from(spec));
  // One byte for each of 5 components plus a 4-byte scale per node: 15 + 12 = 27.
  EXPECT_EQ(stats.vector_bytes, 3u * 5 + 4u * 3);
  EXPECT_EQ(stats.quantization, Quantization::Int8);
}

TEST(CompactJsonLength, FollowsTheStoresOwnRules) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"a":1})", 7},
      {"null", 4},
      {"true", 4},
      {"false", 5},
      {"[ 1 , 2 ]", 5},
      {"-12", 3},
      {"1.0", 3},                              // 1.0
      {"1e16", 4},                             // 1e16
      {"0.00001", 7},                          // 0.00001
      {"1E-7", 4},                             // 1e-7
      {"-0", 4},                               // -0.0
      {"123456789012345678901234567890", 21},  // 1.2345678901234568e29
      {R"("a\"b\\c")", 9},
      {R"("\n\t\u0001")", 12},
      {R"("\u007f")", 3},
      {R"("é")", 4},
      {R"({ "k" : [ {} , [] ] , "z" : "" })", 20},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(compact_json_length(*value), expected) << text;
  }
}

}  // namespace
}  // namespace tavolk::vector_store
