// HNSW search of the vector store against hnswlib (Debian's libhnswlib-dev) on the very same
// graph: an index built by hnswlib is exported node for node into one of our collections,
// then both search it with the same queries, k 10 and several ef values, for the two spaces
// hnswlib shares with us (f32 l2, and cosine as 1 − dot over unit vectors). It prints how
// many result lists are identical (the goal is at least 99 %) and the median latency of each
// as a ratio, ours / hnswlib (the goal is not above 1). Nothing is asserted.
//
// TAVOLK_BENCH_VECTORS sets the collection size (default 20000).
#include <cstdlib>
#include <string>

#include "tavolk/vector_store/hnsw.hpp"
#include "vector_peer.hpp"

int main() {
  using namespace tavolk::bench;
  namespace vs = tavolk::vector_store;
  const char* size_text = std::getenv("TAVOLK_BENCH_VECTORS");
  std::size_t count = size_text ? std::stoul(size_text) : 20000;
  constexpr std::size_t kDim = 64, kQueries = 1000, kK = 10;
  unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::printf("%zu vectors of %zu dimensions, M 16, ef_construction 200, %zu queries, k %zu\n",
              count, kDim, kQueries, kK);
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    bool unit = metric == Metric::Cosine;
    DataSet data = clustered(count, kDim, 50, unit, 7);
    DataSet queries = clustered(kQueries, kDim, 50, unit, 7 + 1000);
    PeerIndex peer = build_peer(data, metric, 16, 200, threads);
    Collection ours = export_graph(*peer.index, kDim, metric, 16, 200, 64);
    for (std::size_t ef : {16, 64, 256}) {
      peer.index->setEf(ef);
      std::vector<Clock::duration> our_times, peer_times;
      std::size_t identical = 0;
      for (int round = 0; round < 3; ++round) {
        for (std::size_t q = 0; q < kQueries; ++q) {
          std::span<const float> query(queries.row(q), kDim);
          auto start = Clock::now();
          auto hits = vs::hnsw_search(ours, query, kK, ef);
          auto middle = Clock::now();
          auto result = peer.index->searchKnn(queries.row(q), kK);
          auto end = Clock::now();
          our_times.push_back(middle - start);
          peer_times.push_back(end - middle);
          if (round > 0) continue;
          std::vector<std::size_t> peer_labels(result.size());
          for (std::size_t i = result.size(); i-- > 0; result.pop())
            peer_labels[i] = result.top().second;
          std::vector<std::size_t> our_labels;
          for (const auto& hit : hits) our_labels.push_back(std::stoul(ours.id(hit.node)));
          if (our_labels == peer_labels) ++identical;
        }
      }
      double ours_us = median_microseconds(our_times), peer_us = median_microseconds(peer_times);
      std::printf(
          "%-6s ef %-4zu identical %5.1f %%  p50 ours %7.1f us  hnswlib %7.1f us  ratio %.2f\n",
          std::string(vs::metric_name(metric)).c_str(), ef, 100.0 * double(identical) / kQueries,
          ours_us, peer_us, ours_us / peer_us);
    }
  }
  return 0;
}
