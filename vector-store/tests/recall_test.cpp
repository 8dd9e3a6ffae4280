/*
 * Exercises the recall benchmark together with the parts it rests on: the random generator, the
 * percentile rule and the exact search. Collections are built in memory from specs, then
 * vector_recall_benchmark runs over them with small options. The reports show how k and the sample
 * shrink to fit the live nodes, how points follow the ef list, and how the stop callback ends a
 * run. Bad arguments come back as an error with a fixed text, while a stopped run is still a
 * successful result with a flag set.
 */
#include "tavolk/vector_store/recall.hpp"

#include <gtest/gtest.h>

#include "tavolk/vector_store/rng.hpp"
#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

using namespace tavolk::testing;
using testing::collection_from;

TEST(SplitMix64, PublishedOutputs) {
  SplitMix64 zero(0);
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
  // A second draw from the same generator shows that its state advances between calls.
  EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ULL);
  SplitMix64 seed42(42);
  EXPECT_EQ(seed42.next(), 0xBDD732262FEB6E95ULL);
}

TEST(Percentile, IndexIsRoundedHalfAwayFromZero) {
  std::vector<Duration> hundred;
  // Filled from 99 down to 0, so percentile has to order the values itself. The index is the
  // fraction times n - 1: 0.5 * 99 = 49.5 rounds to 50, and 0.95 * 99 = 94.05 rounds to 94.
  for (int i = 99; i >= 0; --i) hundred.push_back(Duration(i));
  EXPECT_EQ(percentile(hundred, 0.5), Duration(50));
  EXPECT_EQ(percentile(hundred, 0.95), Duration(94));
  EXPECT_EQ(percentile({Duration(7)}, 0.5), Duration(7));
  EXPECT_EQ(percentile({Duration(7)}, 0.95), Duration(7));
  // m = 4: 1.5 rounds to 2.
  EXPECT_EQ(percentile({Duration(4), Duration(3), Duration(2), Duration(1)}, 0.5), Duration(3));
}

TEST(RecallBenchmark, OptionChecksComeFirst) {
  // This collection has too few records for a benchmark anyway, so getting the options text proves
  // that the options are checked before the records are counted.
  Collection empty = collection_from(ring_collection("e", 0));
  const std::string options =
      "invalid argument: k, sample and ef values must be non-empty and greater than zero";
  RecallOptions zero_k;
  zero_k.k = 0;
  RecallOptions zero_sample;
  zero_sample.sample = 0;
  RecallOptions no_efs;
  no_efs.efs = {};
  RecallOptions zero_ef;
  zero_ef.efs = {16, 0};
  for (const auto& o : {zero_k, zero_sample, no_efs, zero_ef}) {
    auto report = vector_recall_benchmark(empty, o);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), options);
  }
  VectorCollectionSpec one_live = ring_collection("o", 4);
  // Leaves one live node out of four; deleted nodes do not count towards the two records needed.
  for (std::size_t i = 1; i < 4; ++i) one_live.nodes[i].deleted = true;
  auto report = vector_recall_benchmark(collection_from(one_live), RecallOptions{});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "invalid argument: recall needs at least two records");
}

TEST(RecallBenchmark, TwoLiveNodes) {
  auto report = vector_recall_benchmark(collection_from(ring_collection("t", 2)), RecallOptions{});
  ASSERT_TRUE(report);
  // A query's own node is not one of its neighbours, so two live nodes leave k at 1.
  EXPECT_EQ(report->k, 1u);
  EXPECT_EQ(report->sample, 2u);
  ASSERT_EQ(report->points.size(), 5u);
  for (const auto& point : report->points) EXPECT_EQ(point.recall, 1.0);
}

TEST(RecallBenchmark, PointsFollowTheEfListAndDeletedNodesNeverCount) {
  VectorCollectionSpec spec = ring_collection("r", 40, 3);
  // A complete layer 0, so the search finds every true neighbour.
  for (std::uint32_t i = 0; i < 40; ++i) {
    spec.nodes[i].layers[0].clear();
    for (std::uint32_t j = 0; j < 40; ++j) {
      if (j != i) spec.nodes[i].layers[0].push_back(j);
    }
  }
  spec.nodes[7].deleted = true;
  spec.nodes[8].deleted = true;
  Collection collection = collection_from(spec);
  RecallOptions options;
  // Unsorted and with 64 twice: the report keeps one point per entry, in this order, without
  // sorting or merging.
  options.efs = {64, 16, 64, 1};
  options.sample = 100;
  auto report = vector_recall_benchmark(collection, options);
  ASSERT_TRUE(report);
  // 40 nodes less 2 deleted leave 38, which caps the requested sample of 100.
  EXPECT_EQ(report->sample, 38u);
  EXPECT_EQ(report->k, 10u);
  ASSERT_EQ(report->points.size(), 4u);
  EXPECT_EQ(report->points[0].ef, 64u);
  EXPECT_EQ(report->points[1].ef, 16u);
  EXPECT_EQ(report->points[3].ef, 1u);  // searched with the bound k
  for (const auto& point : report->points) {
    EXPECT_EQ(point.recall, 1.0) << point.ef;
    EXPECT_LE(point.p50, point.p95);
  }
}

// The stop signal is asked before every query, exact and approximate alike; once it answers
// true the benchmark ends at once, with a report that says so and holds nothing else.
TEST(RecallBenchmark, StopsBeforeTheQueryItIsAskedAbout) {
  Collection collection = collection_from(ring_collection("ring", 30, 2));
  RecallOptions options;
  options.sample = 10;
  options.efs = {4, 8};
  // A full run asks 30 times, so these values stop it before the first query, partway, and at 25
  // late in the run, where the points must still be dropped.
  for (std::size_t allowed : {0u, 5u, 10u, 25u}) {
    std::size_t asked = 0;
    // Answers true on call number allowed + 1; the count checked below shows that the callback is
    // not asked again after that.
    options.stop = [&] { return asked++ == allowed; };
    auto report = vector_recall_benchmark(collection, options);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->stopped) << allowed;
    EXPECT_TRUE(report->points.empty()) << allowed;
    EXPECT_EQ(asked, allowed + 1);
  }
  // 10 exact queries and 10 per ef: never stopped, it asks 30 times and finishes.
  std::size_t asked = 0;
  // Would answer true on a 31st call, so one question too many would show up as a stopped report.
  options.stop = [&] { return ++asked > 30; };
  auto report = vector_recall_benchmark(collection, options);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->stopped);
  EXPECT_EQ(report->points.size(), 2u);
  EXPECT_EQ(asked, 30u);
}

TEST(RecallBenchmark, SameSeedSameQueries) {
  // Recall depends on which nodes were sampled: a sparse ring where only some queries find
  // all neighbours makes a different sample visible in the score.
  Collection collection = collection_from(ring_collection("ring", 300, 4));
  RecallOptions options;
  options.sample = 20;
  options.efs = {1, 4};
  auto a = vector_recall_benchmark(collection, options);
  auto b = vector_recall_benchmark(collection, options);
  ASSERT_TRUE(a && b);
  for (std::size_t i = 0; i < a->points.size(); ++i)
    EXPECT_EQ(a->points[i].recall, b->points[i].recall);
}

TEST(ExactSearch, TiesKeepTheSmallerNodesAndTheFilterApplies) {
  VectorCollectionSpec spec;
  spec.name = "t";
  spec.dim = 1;
  spec.entry_point = 0;
  // Distances from the query 0 follow the absolute value: node 4 is nearest at 0.5, then nodes 1,
  // 2, 3 and 5 tie at 1. With room for three hits, the tie goes to nodes 1 and 2.
  for (float x : {3.0f, 1.0f, -1.0f, 1.0f, 0.5f, -1.0f}) {
    VectorNodeSpec node;
    node.id = std::to_string(spec.nodes.size());
    node.values = {x};
    spec.nodes.push_back(node);
  }
  Collection collection = collection_from(spec);
  std::vector<float> query{0.0f};
  auto hits = vector_exact_search(collection, query, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].node, 4u);
  EXPECT_EQ(hits[1].node, 1u);
  EXPECT_EQ(hits[2].node, 2u);
  EXPECT_TRUE(vector_exact_search(collection, query, 0).empty());
  auto not_four = [](std::uint32_t n) { return n != 4; };
  // Without node 4 both places are filled from the tied nodes, so the filter acts before the hits
  // are cut to two.
  hits = vector_exact_search(collection, query, 2, NodeFilter(not_four));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, 1u);
  EXPECT_EQ(hits[1].node, 2u);
}

}  // namespace
}  // namespace tavolk::vector_store
