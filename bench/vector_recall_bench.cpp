// The recall benchmark of the vector store against hnswlib and faiss.
//
// 1. Agreement: on one 20k × 64 graph built by hnswlib and exported into our collection, the
//    same query nodes (SplitMix64, seed 42) and the same exact ground truth (our exact scan),
//    our recall per ef must lie within ±0.005 of hnswlib's. hnswlib has no filter, so it
//    searches k′ + 1 and drops the query node itself. The program exits with 1 when an ef is
//    out of that band; this is the one check here.
// 2. Scale: 100k × 128 clustered vectors (M 16, ef_construction 200) built with hnswlib and
//    exported, for l2 and for cosine (unit vectors): our recall@10 and median latency at ef
//    16 to 256 against hnswlib's searchKnn (the goal is at most 0.9), the same graph over
//    int8 codes against our f32 (the goal is at most 1.2), and, for l2, our exact scan
//    against faiss IndexFlatL2 on one thread, as ratios ours / peer (below 1 is faster).
//    TAVOLK_BENCH_VECTORS sets the size (default 100000).
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <cstdlib>
#include <string>
#include <unordered_map>

#include "tavolk/vector_store/recall.hpp"
#include "vector_peer.hpp"

namespace {

using namespace tavolk::bench;
namespace vs = tavolk::vector_store;

struct Sample {
  std::vector<std::uint32_t> queries;             // our node numbers
  std::vector<std::vector<std::uint32_t>> truth;  // k′ nodes each
  std::size_t k = 0;
  std::vector<Clock::duration> exact_times;
};

// The benchmark's own query choice and ground truth, computed the same way.
Sample sample_queries(const Collection& collection, std::size_t sample, std::size_t k) {
  Sample s;
  std::vector<std::uint32_t> live(collection.node_count());
  for (std::uint32_t i = 0; i < live.size(); ++i) live[i] = i;
  vs::SplitMix64 rng(42);
  std::size_t n = std::min(sample, live.size());
  for (std::size_t j = 0; j < n; ++j) std::swap(live[j], live[j + rng.next() % (live.size() - j)]);
  s.queries.assign(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(n));
  s.k = std::min(k, live.size() - 1);
  std::vector<float> query;
  for (std::uint32_t q : s.queries) {
    auto accept = [q](std::uint32_t node) { return node != q; };
    auto start = Clock::now();
    collection.vectors().vector_of(q, query);
    auto hits = vs::vector_exact_search(collection, query, s.k, vs::NodeFilter(accept));
    s.exact_times.push_back(Clock::now() - start);
    std::vector<std::uint32_t> nodes;
    for (const auto& hit : hits) nodes.push_back(hit.node);
    s.truth.push_back(std::move(nodes));
  }
  return s;
}

struct PeerPoint {
  double recall = 0;
  std::vector<Clock::duration> times;
};

PeerPoint peer_recall(PeerIndex& peer, const Collection& collection, const Sample& sample,
                      std::size_t ef) {
  std::unordered_map<std::size_t, std::uint32_t> node_of;
  for (std::uint32_t i = 0; i < collection.node_count(); ++i)
    node_of[std::stoul(collection.id(i))] = i;
  peer.index->setEf(ef);
  PeerPoint point;
  std::uint64_t found = 0;
  std::vector<float> query;
  for (std::size_t i = 0; i < sample.queries.size(); ++i) {
    std::uint32_t q = sample.queries[i];
    auto start = Clock::now();
    collection.vectors().vector_of(q, query);
    auto result = peer.index->searchKnn(query.data(), sample.k + 1);
    point.times.push_back(Clock::now() - start);
    std::vector<std::uint32_t> nodes;
    for (; !result.empty(); result.pop()) nodes.push_back(node_of.at(result.top().second));
    std::reverse(nodes.begin(), nodes.end());
    auto self = std::find(nodes.begin(), nodes.end(), q);
    if (self != nodes.end()) {
      nodes.erase(self);
    } else if (!nodes.empty()) {
      nodes.pop_back();
    }
    for (std::uint32_t node : nodes) {
      if (std::find(sample.truth[i].begin(), sample.truth[i].end(), node) != sample.truth[i].end())
        ++found;
    }
  }
  point.recall = double(found) / double(sample.k * sample.queries.size());
  return point;
}

unsigned build_threads() {
  return std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
}

bool agreement() {
  std::printf("agreement: 20000 x 64, M 16, ef_construction 200, 100 queries, k 10\n");
  // Wide noise: the clusters overlap, so that low ef values miss neighbours.
  DataSet data = clustered(20000, 64, 50, false, 11, 2.5f);
  PeerIndex peer = build_peer(data, Metric::L2, 16, 200, build_threads());
  Collection ours = export_graph(*peer.index, 64, Metric::L2, 16, 200, 64);
  vs::RecallOptions options;
  auto report = vs::vector_recall_benchmark(ours, options);
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().display().c_str());
    return false;
  }
  Sample sample = sample_queries(ours, options.sample, options.k);
  bool ok = true;
  for (const auto& point : report->points) {
    PeerPoint theirs = peer_recall(peer, ours, sample, point.ef);
    double difference = point.recall - theirs.recall;
    bool within = std::abs(difference) <= 0.005 + 1e-12;
    ok = ok && within;
    std::printf("  ef %-4zu recall ours %.4f  hnswlib %.4f  difference %+.4f %s\n", point.ef,
                point.recall, theirs.recall, difference, within ? "" : "OUT OF BAND");
  }
  return ok;
}

struct Latencies {
  double ours = 0, int8 = 0, peer = 0;  // p50 in microseconds
};

// Median latencies of the same searches (k′ + 1 for hnswlib, which has no filter), the
// sample searched in turn by ours f32, ours int8 and hnswlib, five rounds: each side runs
// its queries one after another as a user's searches would (its index warm in the cache),
// and a load on the shared machine that comes and goes weighs on all three alike.
Latencies interleaved_latencies(PeerIndex& peer, const Collection& ours,
                                const Collection& ours_int8, const Sample& sample, std::size_t ef) {
  peer.index->setEf(ef);
  std::vector<Clock::duration> f32_times, int8_times, peer_times;
  std::vector<float> query;
  auto search_all = [&](const Collection& collection, std::vector<Clock::duration>& times) {
    for (std::uint32_t q : sample.queries) {
      auto accept = [&](std::uint32_t node) { return node != q && !collection.deleted(node); };
      auto start = Clock::now();
      collection.vectors().vector_of(q, query);
      auto hits = vs::hnsw_search(collection, query, sample.k, std::max(ef, sample.k),
                                  vs::NodeFilter(accept));
      times.push_back(Clock::now() - start);
    }
  };
  for (int round = 0; round < 5; ++round) {
    search_all(ours, f32_times);
    search_all(ours_int8, int8_times);
    for (std::uint32_t q : sample.queries) {
      auto start = Clock::now();
      ours.vectors().vector_of(q, query);
      auto result = peer.index->searchKnn(query.data(), sample.k + 1);
      peer_times.push_back(Clock::now() - start);
    }
  }
  return {median_microseconds(f32_times), median_microseconds(int8_times),
          median_microseconds(peer_times)};
}

// The same collection with every vector quantised to int8 (one scale per node, the largest
// magnitude over 127), on the same graph.
Collection quantised(const Collection& collection) {
  vs::VectorStorage vectors;
  vectors.dim = collection.dim();
  vectors.quantization = vs::Quantization::Int8;
  std::vector<float> values;
  for (std::uint32_t i = 0; i < collection.node_count(); ++i) {
    collection.vectors().vector_of(i, values);
    float largest = 0;
    for (float x : values) largest = std::max(largest, std::abs(x));
    float scale = largest > 0 ? largest / 127.0f : 1.0f;
    vectors.scales.push_back(scale);
    for (float x : values)
      vectors.codes.push_back(static_cast<std::int8_t>(std::lround(x / scale)));
  }
  std::vector<std::string> ids;
  std::vector<std::optional<tavolk::json::Value>> metadata(collection.node_count());
  std::vector<std::uint8_t> deleted(collection.node_count(), 0);
  for (std::uint32_t i = 0; i < collection.node_count(); ++i) ids.push_back(collection.id(i));
  vs::CollectionConfig config = collection.config();
  config.quantization = vs::Quantization::Int8;
  vs::Graph graph = collection.graph();
  auto built = vs::build_collection("bench-int8", config, std::move(vectors), std::move(ids),
                                    std::move(metadata), std::move(deleted), std::move(graph));
  if (!built) {
    std::fprintf(stderr, "quantisation failed: %s\n", built.error().display().c_str());
    std::exit(1);
  }
  return std::move(*built);
}

void scale(Metric metric) {
  const char* size_text = std::getenv("TAVOLK_BENCH_VECTORS");
  std::size_t count = size_text ? std::stoul(size_text) : 100000;
  constexpr std::size_t kDim = 128;
  bool unit = metric == Metric::Cosine;
  std::printf("scale, %s: %zu x %zu clustered%s, M 16, ef_construction 200, 200 queries, k 10\n",
              std::string(vs::metric_name(metric)).c_str(), count, kDim,
              unit ? " unit vectors" : "");
  DataSet data = clustered(count, kDim, 100, unit, 23, 2.5f);
  auto built = Clock::now();
  PeerIndex peer = build_peer(data, metric, 16, 200, build_threads());
  std::printf("  hnswlib build %.1f s\n",
              std::chrono::duration<double>(Clock::now() - built).count());
  Collection ours = export_graph(*peer.index, kDim, metric, 16, 200, 64);
  Collection ours_int8 = quantised(ours);
  vs::RecallOptions options;
  options.efs = {16, 64, 128, 256};
  options.sample = 200;
  auto report = vs::vector_recall_benchmark(ours, options);
  auto report_int8 = vs::vector_recall_benchmark(ours_int8, options);
  if (!report || !report_int8) {
    std::fprintf(stderr, "%s\n", (report ? report_int8 : report).error().display().c_str());
    return;
  }
  Sample sample = sample_queries(ours, options.sample, options.k);
  for (std::size_t i = 0; i < report->points.size(); ++i) {
    const auto& point = report->points[i];
    const auto& point_int8 = report_int8->points[i];
    PeerPoint theirs = peer_recall(peer, ours, sample, point.ef);
    Latencies latency = interleaved_latencies(peer, ours, ours_int8, sample, point.ef);
    std::printf(
        "  ef %-4zu recall@10 ours %.4f hnswlib %.4f int8 %.4f  p50 ours %6.1f us hnswlib %6.1f us "
        "ratio %.2f  int8 %6.1f us, int8 / f32 %.2f\n",
        point.ef, point.recall, theirs.recall, point_int8.recall, latency.ours, latency.peer,
        latency.ours / latency.peer, latency.int8, latency.int8 / latency.ours);
  }
  if (metric != Metric::L2) return;

  omp_set_num_threads(1);
  faiss::IndexFlatL2 flat(static_cast<faiss::Index::idx_t>(kDim));
  flat.add(static_cast<faiss::Index::idx_t>(count), data.values.data());
  std::vector<Clock::duration> faiss_times;
  std::vector<float> distances(sample.k + 1);
  std::vector<faiss::Index::idx_t> labels(sample.k + 1);
  std::vector<float> query;
  for (std::uint32_t q : sample.queries) {
    auto start = Clock::now();
    ours.vectors().vector_of(q, query);
    flat.search(1, query.data(), static_cast<faiss::Index::idx_t>(sample.k + 1), distances.data(),
                labels.data());
    faiss_times.push_back(Clock::now() - start);
  }
  double ours_us = std::chrono::duration<double, std::micro>(report->exact_p50).count();
  double faiss_us = median_microseconds(faiss_times);
  std::printf("  exact scan p50 ours %.1f us  faiss IndexFlatL2 (1 thread) %.1f us  ratio %.2f\n",
              ours_us, faiss_us, ours_us / faiss_us);
}

}  // namespace

int main() {
  bool ok = agreement();
  scale(Metric::L2);
  scale(Metric::Cosine);
  return ok ? 0 : 1;
}
