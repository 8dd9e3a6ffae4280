// HNSW search of the vector store against hnswlib (Debian's libhnswlib-dev) on the very same
// graph: an index built by hnswlib is exported node for node into one of our collections,
// then both search it with the same queries, k 10 and several ef values, for the two spaces
// hnswlib shares with us (f32 l2, and cosine as 1 − dot over unit vectors). hnswlib runs in
// two builds, as Debian builds it (no -march) and for this processor (-march=native;
// vector_peer_builds.hpp). It prints how many of our result lists are identical to the
// Debian build's (the goal is at least 99 %) and our median latency as a ratio to each build's,
// ours / hnswlib (the goal is not above 1), the passes over the queries taken in turns, with
// each pass's CPU time. The first line names the distance kernels in use. Nothing is asserted.
//
// TAVOLK_BENCH_VECTORS sets the collection size (default 20000).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "tavolk/vector_store/hnsw.hpp"
#include "tavolk/vector_store/metric.hpp"
#include "vector_bench_data.hpp"
#include "vector_peer_builds.hpp"

int main() {
  using namespace tavolk::bench;
  namespace vs = tavolk::vector_store;
  const char* size_text = std::getenv("TAVOLK_BENCH_VECTORS");
  std::size_t count = size_text ? std::stoul(size_text) : 20000;
  constexpr std::size_t kDim = 64, kQueries = 1000, kK = 10;
  unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::printf(
      "%zu vectors of %zu dimensions, M 16, ef_construction 200, %zu queries, k %zu, distance "
      "kernels %s\n",
      count, kDim, kQueries, kK,
      std::string(vs::kernel_set_name(vs::distance_kernels().set)).c_str());
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    bool unit = metric == Metric::Cosine;
    DataSet data = clustered(count, kDim, 50, unit, 7);
    DataSet queries = clustered(kQueries, kDim, 50, unit, 7 + 1000);
    PeerSpace space = metric == Metric::L2 ? PeerSpace::L2 : PeerSpace::InnerProduct;
    // One graph, built once and loaded by both builds from hnswlib's file.
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("tavolk-bench-hnswlib-" + std::to_string(getpid()) + ".bin");
    kPeerNative.build(data.values.data(), count, kDim, space, 16, 200, threads)
        ->save(file.string());
    std::unique_ptr<HnswPeer> peers[] = {kPeerAsDebian.load(file.string(), kDim, space),
                                         kPeerNative.load(file.string(), kDim, space)};
    std::filesystem::remove(file);
    Collection ours = export_graph(*peers[0], kDim, metric, 16, 200, 64);
    for (std::size_t ef : {16, 64, 256}) {
      // Each side searches all queries in a pass, the passes in turns (three after a warm-up,
      // which is not timed); the first pass of each also keeps its result lists.
      std::vector<Clock::duration> our_times, peer_times[2];
      std::vector<std::vector<std::size_t>> our_lists, peer_lists;
      bool ours_warm = false, peer_warm[2] = {false, false};
      auto ours_pass = [&] {
        for (std::size_t q = 0; q < kQueries; ++q) {
          std::span<const float> query(queries.row(q), kDim);
          auto start = Clock::now();
          auto hits = vs::hnsw_search(ours, query, kK, ef);
          if (ours_warm) our_times.push_back(Clock::now() - start);
          if (ours_warm) continue;
          std::vector<std::size_t> labels;
          for (const auto& hit : hits) labels.push_back(std::stoul(ours.id(hit.node)));
          our_lists.push_back(std::move(labels));
        }
        ours_warm = true;
        return true;
      };
      std::vector<std::size_t> labels;
      auto peer_pass = [&](std::size_t build) {
        peers[build]->set_ef(ef);
        for (std::size_t q = 0; q < kQueries; ++q) {
          auto start = Clock::now();
          peers[build]->search(queries.row(q), kK, labels);
          if (peer_warm[build]) peer_times[build].push_back(Clock::now() - start);
          if (!peer_warm[build] && build == 0) peer_lists.push_back(labels);
        }
        peer_warm[build] = true;
        return true;
      };
      const std::vector<RunCost> costs = median_costs_in_turns(
          3, {{ours_pass}, {[&] { return peer_pass(0); }}, {[&] { return peer_pass(1); }}});
      std::size_t identical = 0;
      for (std::size_t q = 0; q < kQueries; ++q) identical += our_lists[q] == peer_lists[q];
      double ours_us = median_microseconds(our_times);
      double debian_us = median_microseconds(peer_times[0]);
      double native_us = median_microseconds(peer_times[1]);
      std::printf(
          "%-6s ef %-4zu identical %5.1f %%  p50 ours %7.1f us  hnswlib debian %7.1f native %7.1f "
          "us  ratio %.2f %.2f  pass CPU ms ours %6.1f debian %6.1f native %6.1f\n",
          std::string(vs::metric_name(metric)).c_str(), ef, 100.0 * double(identical) / kQueries,
          ours_us, debian_us, native_us, ours_us / debian_us, ours_us / native_us, costs[0].cpu_ms,
          costs[1].cpu_ms, costs[2].cpu_ms);
    }
  }
  return 0;
}
