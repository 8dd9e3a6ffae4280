// The recall benchmark of the vector store against hnswlib and faiss.
//
// 1. Agreement: on one 20k × 64 graph built by hnswlib and exported into our collection, the
//    same query nodes (SplitMix64, seed 42) and the same exact ground truth (our exact scan),
//    our recall per ef must lie within ±0.005 of hnswlib's. hnswlib has no filter, so it
//    searches k′ + 1 and drops the query node itself. The program exits with 1 when an ef is
//    out of that band; this is the one check here.
// 2. Scale: 100k × 128 and 20k × 768 clustered vectors (M 16, ef_construction 200), for l2,
//    dot and cosine (unit vectors), each graph built with hnswlib and exported: our recall@10
//    and median latency at ef 16 to 256 against hnswlib's searchKnn on the same graph, with
//    hnswlib compiled three times: as Debian builds it (no -march, its SSE kernels), for this
//    processor (-march=native) and for one with AVX2 and FMA but no AVX-512 (-mavx2 -mfma;
//    vector_peer_builds.hpp). The goal is at most 0.8 of the build for the processor our
//    kernels were made for: the native one for the widest set, the -mavx2 -mfma one for
//    --kernels avx2. Beside it the same graph over int8 codes against our f32 (the goal is at
//    most 1.0) and against the same builds (at most 0.8), each pass's wall and CPU time, and for l2 at 128
//    dimensions our exact scan against faiss IndexFlatL2 on one thread; ratios are ours / peer
//    (below 1 is faster). Our kernels are
//    chosen at run time: the first line and every table name the set that ran.
//    TAVOLK_BENCH_VECTORS sets the size of the 128-dimension sets (default 100000; the
//    768-dimension ones are a fifth of it). --kernels sse2|avx2|avx512 measures with that set;
//    --dims and --metric narrow the scale part to one shape or metric.
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>

#include "bench_support.hpp"
#include "tavolk/vector_store/hnsw.hpp"
#include "tavolk/vector_store/metric.hpp"
#include "tavolk/vector_store/recall.hpp"
#include "vector_bench_data.hpp"
#include "vector_peer_builds.hpp"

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

PeerPoint peer_recall(HnswPeer& peer, const Collection& collection, const Sample& sample,
                      std::size_t ef) {
  std::unordered_map<std::size_t, std::uint32_t> node_of;
  for (std::uint32_t i = 0; i < collection.node_count(); ++i)
    node_of[std::stoul(collection.id(i))] = i;
  peer.set_ef(ef);
  PeerPoint point;
  std::uint64_t found = 0;
  std::vector<float> query;
  std::vector<std::size_t> labels;
  for (std::size_t i = 0; i < sample.queries.size(); ++i) {
    std::uint32_t q = sample.queries[i];
    auto start = Clock::now();
    collection.vectors().vector_of(q, query);
    peer.search(query.data(), sample.k + 1, labels);
    point.times.push_back(Clock::now() - start);
    std::vector<std::uint32_t> nodes;
    for (std::size_t label : labels) nodes.push_back(node_of.at(label));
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

// hnswlib's graph over the data, built once (by the native build, the faster) and loaded from
// its file by each build, so that all search the very same graph.
struct Peers {
  std::unique_ptr<HnswPeer> debian, native, avx2;
};

Peers build_peers(const DataSet& data, Metric metric, std::size_t m, std::size_t ef_construction) {
  PeerSpace space = metric == Metric::L2 ? PeerSpace::L2 : PeerSpace::InnerProduct;
  auto built = kPeerNative.build(data.values.data(), data.count, data.dim, space, m,
                                 ef_construction, build_threads());
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("tavolk-bench-hnswlib-" + std::to_string(getpid()) + ".bin");
  built->save(file.string());
  built.reset();
  Peers peers{kPeerAsDebian.load(file.string(), data.dim, space),
              kPeerNative.load(file.string(), data.dim, space),
              kPeerAvx2.load(file.string(), data.dim, space)};
  std::filesystem::remove(file);
  return peers;
}

std::string kernels_in_use() {
  return std::string(vs::kernel_set_name(vs::distance_kernels().set));
}

bool agreement() {
  std::printf("agreement: 20000 x 64, M 16, ef_construction 200, 100 queries, k 10\n");
  // Wide noise: the clusters overlap, so that low ef values miss neighbours.
  DataSet data = clustered(20000, 64, 50, false, 11, 2.5f);
  Peers peers = build_peers(data, Metric::L2, 16, 200);
  Collection ours = export_graph(*peers.native, 64, Metric::L2, 16, 200, 64);
  vs::RecallOptions options;
  auto report = vs::vector_recall_benchmark(ours, options);
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().display().c_str());
    return false;
  }
  Sample sample = sample_queries(ours, options.sample, options.k);
  bool ok = true;
  for (const auto& point : report->points) {
    const std::pair<HnswPeer*, const PeerBuild*> builds[] = {
        {peers.debian.get(), &kPeerAsDebian},
        {peers.native.get(), &kPeerNative},
        {peers.avx2.get(), &kPeerAvx2}};
    for (auto [peer, build] : builds) {
      PeerPoint theirs = peer_recall(*peer, ours, sample, point.ef);
      double difference = point.recall - theirs.recall;
      bool within = std::abs(difference) <= 0.005 + 1e-12;
      ok = ok && within;
      std::printf("  ef %-4zu recall ours %.4f  hnswlib %-6s %.4f  difference %+.4f %s\n", point.ef,
                  point.recall, build->name,
                  theirs.recall, difference, within ? "" : "OUT OF BAND");
    }
  }
  return ok;
}

// One contender's searches of the whole sample: the latency of each query (the warm-up pass
// left out) beside the cost of each pass that median_costs_in_turns measures.
struct Timed {
  std::vector<Clock::duration> times;
  bool warm = false;
  void add(Clock::duration time) {
    if (warm) times.push_back(time);
  }
};

// The contenders of the latency table, in the order they take their turns.
enum Side : std::size_t { kOurs, kInt8, kDebian, kNative, kAvx2, kSides };

struct Latencies {
  double p50[kSides] = {};  // microseconds
  RunCost cost[kSides];     // per pass of the sample
};

// Median latencies of the same searches (k′ + 1 for hnswlib, which has no filter): ours f32,
// ours int8 and the three builds of hnswlib each search the whole sample in turn, five rounds,
// through the shared in-turns helper: each side runs its queries one after another as a user's
// searches would (its index warm in the cache), and a load on the shared machine that comes and
// goes weighs on all alike.
Latencies interleaved_latencies(Peers& peers, const Collection& ours, const Collection& ours_int8,
                                const Sample& sample, std::size_t ef) {
  peers.debian->set_ef(ef);
  peers.native->set_ef(ef);
  peers.avx2->set_ef(ef);
  Timed timed[kSides];
  std::vector<float> query;
  std::vector<std::size_t> labels;
  auto search_all = [&](const Collection& collection, Timed& into) {
    for (std::uint32_t q : sample.queries) {
      auto accept = [&](std::uint32_t node) { return node != q && !collection.deleted(node); };
      auto start = Clock::now();
      collection.vectors().vector_of(q, query);
      auto hits = vs::hnsw_search(collection, query, sample.k, std::max(ef, sample.k),
                                  vs::NodeFilter(accept));
      into.add(Clock::now() - start);
    }
    into.warm = true;
    return true;
  };
  auto peer_all = [&](HnswPeer& peer, Timed& into) {
    for (std::uint32_t q : sample.queries) {
      auto start = Clock::now();
      ours.vectors().vector_of(q, query);
      peer.search(query.data(), sample.k + 1, labels);
      into.add(Clock::now() - start);
    }
    into.warm = true;
    return true;
  };
  std::vector<RunCost> costs =
      median_costs_in_turns(5, {{[&] { return search_all(ours, timed[kOurs]); }},
                                {[&] { return search_all(ours_int8, timed[kInt8]); }},
                                {[&] { return peer_all(*peers.debian, timed[kDebian]); }},
                                {[&] { return peer_all(*peers.native, timed[kNative]); }},
                                {[&] { return peer_all(*peers.avx2, timed[kAvx2]); }}});
  Latencies latencies;
  for (std::size_t side = 0; side < kSides; ++side) {
    latencies.p50[side] = median_microseconds(timed[side].times);
    latencies.cost[side] = costs[side];
  }
  return latencies;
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

struct Shape {
  std::size_t count;
  std::size_t dim;
};

// One metric on one shape: hnswlib builds the graph (l2 space for l2, inner product for dot and
// for cosine, whose vectors are unit length), both search it. Prints, per ef, the recalls, the
// median latencies and their ratio ours / hnswlib, and the CPU time and minor faults of one
// pass over the sample; for l2 at 128 dimensions also our exact scan against faiss.
void scale(Shape shape, Metric metric) {
  bool unit = metric == Metric::Cosine;
  std::printf("%s, %zu x %zu clustered%s, M 16, ef_construction 200, 200 queries, k 10\n",
              std::string(vs::metric_name(metric)).c_str(), shape.count, shape.dim,
              unit ? " unit vectors" : "");
  DataSet data = clustered(shape.count, shape.dim, 100, unit, 23, 2.5f);
  auto built = Clock::now();
  Peers peers = build_peers(data, metric, 16, 200);
  std::printf("  hnswlib build %.1f s\n",
              std::chrono::duration<double>(Clock::now() - built).count());
  Collection ours = export_graph(*peers.native, shape.dim, metric, 16, 200, 64);
  Collection ours_int8 = quantised(ours);
  vs::RecallOptions options;
  options.sample = 200;
  auto report = vs::vector_recall_benchmark(ours, options);
  auto report_int8 = vs::vector_recall_benchmark(ours_int8, options);
  if (!report || !report_int8) {
    std::fprintf(stderr, "%s\n", (report ? report_int8 : report).error().display().c_str());
    return;
  }
  Sample sample = sample_queries(ours, options.sample, options.k);
  std::printf(
      "  ours: kernels %s; hnswlib: debian built with %s, native with %s, avx2 with %s; p50 per "
      "query in us, ratios ours / hnswlib ('!' past the goal), pass = one search of the sample, "
      "wall/CPU ms\n",
      kernels_in_use().c_str(), kPeerAsDebian.flags, kPeerNative.flags, kPeerAvx2.flags);
  std::printf(
      "  ef    recall@10 ours hnswlib  int8   p50 ours  debian  native    avx2   f32/debian "
      "f32/native f32/avx2    int8 int8/f32 int8/native int8/avx2   pass ours     int8       "
      "debian     native     avx2\n");
  for (std::size_t i = 0; i < report->points.size(); ++i) {
    const auto& point = report->points[i];
    const auto& point_int8 = report_int8->points[i];
    PeerPoint theirs = peer_recall(*peers.native, ours, sample, point.ef);
    Latencies latency = interleaved_latencies(peers, ours, ours_int8, sample, point.ef);
    const double* p50 = latency.p50;
    auto ratio = [&](Side side, Side peer, double goal) {
      double value = p50[side] / p50[peer];
      std::printf(" %9.2f%c", value, value <= goal ? ' ' : '!');
    };
    std::printf("  %-4zu  %14.4f %7.4f %6.4f  %8.1f %7.1f %7.1f %7.1f  ", point.ef, point.recall,
                theirs.recall, point_int8.recall, p50[kOurs], p50[kDebian], p50[kNative],
                p50[kAvx2]);
    ratio(kOurs, kDebian, 0.8);
    ratio(kOurs, kNative, 0.8);
    ratio(kOurs, kAvx2, 0.8);
    std::printf(" %7.1f", p50[kInt8]);
    ratio(kInt8, kOurs, 1.0);
    ratio(kInt8, kNative, 0.8);
    ratio(kInt8, kAvx2, 0.8);
    std::printf("  ");
    for (const RunCost& cost : latency.cost)
      std::printf(" %5.1f/%-5.1f", cost.wall_ms, cost.cpu_ms);
    std::printf("\n");
  }
  if (metric != Metric::L2 || shape.dim != 128) return;

  omp_set_num_threads(1);
  faiss::IndexFlatL2 flat(static_cast<faiss::Index::idx_t>(shape.dim));
  flat.add(static_cast<faiss::Index::idx_t>(shape.count), data.values.data());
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

int main(int argc, char** argv) {
  // --kernels sse2|avx2|avx512 measures with that set of distance kernels instead of the
  // widest this processor runs; --dims 128|768 and --metric l2|dot|cosine measure only that
  // shape or metric (the agreement check always runs).
  std::size_t only_dim = 0;
  std::string only_metric;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i], value = argv[i + 1];
    if (option == "--dims") {
      only_dim = std::stoul(value);
    } else if (option == "--metric") {
      only_metric = value;
    } else if (option == "--kernels") {
      bool chosen = false;
      for (vs::KernelSet set : {vs::KernelSet::Sse2, vs::KernelSet::Avx2, vs::KernelSet::Avx512})
        if (vs::kernel_set_name(set) == value) chosen = vs::select_kernel_set(set);
      if (!chosen) {
        std::fprintf(stderr, "this processor does not run the kernels %s\n", value.c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 1;
    }
  }
  std::string supported;
  for (vs::KernelSet set : {vs::KernelSet::Sse2, vs::KernelSet::Avx2, vs::KernelSet::Avx512})
    if (vs::kernel_set_supported(set)) supported += " " + std::string(vs::kernel_set_name(set));
  std::printf("distance kernels: %s (this processor runs:%s); hnswlib builds:",
              kernels_in_use().c_str(), supported.c_str());
  for (const PeerBuild* build : {&kPeerAsDebian, &kPeerNative, &kPeerAvx2})
    std::printf(" %s (%s)", build->name, build->flags);
  std::printf("\n");
  bool ok = agreement();
  const char* size_text = std::getenv("TAVOLK_BENCH_VECTORS");
  std::size_t count = size_text ? std::stoul(size_text) : 100000;
  for (Shape shape : {Shape{count, 128}, Shape{count / 5, 768}}) {
    if (only_dim != 0 && shape.dim != only_dim) continue;
    for (Metric metric : {Metric::L2, Metric::Dot, Metric::Cosine})
      if (only_metric.empty() || vs::metric_name(metric) == only_metric) scale(shape, metric);
  }
  return ok ? 0 : 1;
}
