// HNSW search of the vector store against hnswlib (Debian's libhnswlib-dev) on the very same
// graph: an index built by hnswlib is exported node for node into one of our collections,
// then both search it with the same queries, k 10 and several ef values, for the two spaces
// hnswlib shares with us (f32 l2, and cosine as 1 − dot over unit vectors). It prints how
// many result lists are identical (the goal is at least 99 %) and the median latency of each
// as a ratio, ours / hnswlib (the goal is not above 1), the two sides' passes over the
// queries taken in turns, with each pass's CPU time and minor faults. The first line names
// the distance kernels in use. Nothing is asserted.
//
// TAVOLK_BENCH_VECTORS sets the collection size (default 20000).
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "tavolk/vector_store/hnsw.hpp"
#include "tavolk/vector_store/metric.hpp"
#include "vector_peer.hpp"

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
    PeerIndex peer = build_peer(data, metric, 16, 200, threads);
    Collection ours = export_graph(*peer.index, kDim, metric, 16, 200, 64);
    for (std::size_t ef : {16, 64, 256}) {
      peer.index->setEf(ef);
      // Each side searches all queries in a pass, the passes in turns (three after a warm-up,
      // which is not timed); the first pass of each also keeps its result lists.
      std::vector<Clock::duration> our_times, peer_times;
      std::vector<std::vector<std::size_t>> our_lists, peer_lists;
      bool ours_warm = false, peer_warm = false;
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
      auto peer_pass = [&] {
        for (std::size_t q = 0; q < kQueries; ++q) {
          auto start = Clock::now();
          auto result = peer.index->searchKnn(queries.row(q), kK);
          if (peer_warm) peer_times.push_back(Clock::now() - start);
          if (peer_warm) continue;
          std::vector<std::size_t> labels(result.size());
          for (std::size_t i = result.size(); i-- > 0; result.pop())
            labels[i] = result.top().second;
          peer_lists.push_back(std::move(labels));
        }
        peer_warm = true;
        return true;
      };
      const std::vector<RunCost> costs = median_costs_in_turns(3, {{ours_pass}, {peer_pass}});
      std::size_t identical = 0;
      for (std::size_t q = 0; q < kQueries; ++q) identical += our_lists[q] == peer_lists[q];
      double ours_us = median_microseconds(our_times), peer_us = median_microseconds(peer_times);
      std::printf(
          "%-6s ef %-4zu identical %5.1f %%  p50 ours %7.1f us  hnswlib %7.1f us  ratio %.2f  "
          "pass CPU ms ours %6.1f hnswlib %6.1f  faults %4.0f %4.0f\n",
          std::string(vs::metric_name(metric)).c_str(), ef, 100.0 * double(identical) / kQueries,
          ours_us, peer_us, ours_us / peer_us, costs[0].cpu_ms, costs[1].cpu_ms,
          costs[0].minor_faults, costs[1].minor_faults);
    }
  }
  return 0;
}
