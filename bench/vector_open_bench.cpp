// Opening a vector store, in processes of its own so that each peak resident set is its own
// (this program re-executes itself; wait4 reports the child's peak, CPU time and minor page
// faults), all of them taken in turns, three runs each after a warm-up. Three openings:
//
// 1. A format 3 store of 100k × 128 f32 vectors on hnswlib's graph (M 16, ef_construction
//    100) against hnswlib loading the same index with loadIndex: the medians of wall time,
//    CPU time, minor faults and peak resident set of each, the ratio ours / hnswlib, and our peak
//    as a multiple of the file's size (the goal is below 1.5).
// 2. The same store in format 2, for comparison.
// 3. A 1 GiB file that is not a store (sparse, so writing it costs nothing), refused by its
//    first bytes: the goal is a peak below 16 MB.
//
// TAVOLK_BENCH_VECTORS sets the size (default 100000); TAVOLK_BENCH_DIR the folder for the
// files (default the temporary folder); they are removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/testing/vector_files.hpp"
#include "tavolk/vector_store/database.hpp"
#include "vector_peer.hpp"

namespace {

using namespace tavolk::bench;
namespace fs = std::filesystem;
namespace vs = tavolk::vector_store;
using tavolk::testing::Bytes;

constexpr std::size_t kDim = 128;
constexpr int kRuns = 3;

void print_run(const char* label, const ProcessUsage& run) {
  std::printf("  %-34s %s wall %8.1f ms  cpu %8.1f ms  minor faults %8ld  peak %7.1f MB\n", label,
              run.peak_kib >= 0 ? "  " : "!!", run.wall_ms, run.cpu_ms, run.minor_faults,
              static_cast<double>(run.peak_kib) / 1024.0);
}

// Our store over hnswlib's graph: the same vectors and links, node n as hnswlib's node n.
tavolk::testing::VectorSnapshotSpec store_spec(const Collection& collection,
                                               std::uint32_t version) {
  tavolk::testing::VectorSnapshotSpec spec;
  spec.version = version;
  spec.sequence = 1;
  tavolk::testing::VectorCollectionSpec c;
  c.name = "bench";
  c.dim = collection.dim();
  c.entry_point = *collection.graph().entry_point;
  c.max_level = collection.graph().max_level;
  for (std::uint32_t i = 0; i < collection.node_count(); ++i) {
    tavolk::testing::VectorNodeSpec node;
    node.id = collection.id(i);
    node.layers.clear();
    for (std::uint32_t layer = 0; layer < collection.graph().level_count(i); ++layer) {
      auto links = collection.graph().links(i, layer);
      node.layers.emplace_back(links.begin(), links.end());
    }
    collection.vectors().vector_of(i, node.values);
    c.nodes.push_back(std::move(node));
  }
  spec.collections.push_back(std::move(c));
  return spec;
}

bool write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

// The children.
int open_ours(const char* path) {
  auto opened = vs::vector_open_with_retries(path, nullptr);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  return 0;
}

int refuse_ours(const char* path) {
  auto opened = vs::vector_open_with_retries(path, nullptr);
  return opened ? 1 : 0;
}

int open_hnswlib(const char* path) {
  hnswlib::InnerProductSpace space(kDim);
  hnswlib::HierarchicalNSW<float> index(&space, path);
  return index.cur_element_count > 0 ? 0 : 1;
}

// Writes the three store files and hnswlib's index into `dir`.
int write_files(const fs::path& dir, std::size_t count) {
  DataSet data = clustered(count, kDim, 100, false, 23, 2.5f);
  PeerIndex index = build_peer(data, Metric::L2, 16, 100,
                               std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
  index.index->saveIndex((dir / "hnswlib.bin").string());
  Collection ours = export_graph(*index.index, kDim, Metric::L2, 16, 100, 64);
  auto spec = store_spec(ours, 3);
  if (!write_bytes(dir / "paged.tvec", tavolk::testing::write_paged_snapshot(spec))) return 1;
  spec.version = 2;
  if (!write_bytes(dir / "flat.tvec", tavolk::testing::write_vector_snapshot(spec))) return 1;
  std::ofstream(dir / "foreign.bin") << "PK\x03\x04 not a store";
  fs::resize_file(dir / "foreign.bin", std::uintmax_t{1} << 30);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string size_text = env("TAVOLK_BENCH_VECTORS");
  std::size_t count = size_text.empty() ? 100000 : std::stoul(size_text);
  if (argc == 3) {
    std::string mode = argv[1];
    if (mode == "--write") return write_files(argv[2], count);
    if (mode == "--open") return open_ours(argv[2]);
    if (mode == "--refuse") return refuse_ours(argv[2]);
    if (mode == "--hnswlib") return open_hnswlib(argv[2]);
    if (mode == "--idle") return 0;
    return 2;
  }
  std::string dir_text = env("TAVOLK_BENCH_DIR");
  fs::path dir = fs::path(dir_text.empty() ? fs::temp_directory_path().string() : dir_text) /
                 ("tavolk-vector-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path paged = dir / "paged.tvec", flat = dir / "flat.tvec", peer = dir / "hnswlib.bin",
                 foreign = dir / "foreign.bin";

  std::printf(
      "vector store opening: %zu x %zu f32, M 16, each opening in a process of its own, medians "
      "of %d runs taken in turns\n",
      count, kDim, kRuns);
  // Written by a child, so that this process stays small: a child's peak counts its parent's
  // resident set up to the moment it starts the program.
  auto opening = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/proc/self/exe");
    return Program{arguments, tavolk_variables()};
  };
  const Program writer = opening({"--write", dir.string()});
  if (run_measured(writer.arguments, writer.variables).peak_kib < 0) {
    std::fprintf(stderr, "could not write the files\n");
    return 1;
  }
  double paged_mb = static_cast<double>(fs::file_size(paged)) / (1024.0 * 1024.0);
  const std::vector<ProcessUsage> runs = programs_in_turns(
      kRuns, {opening({"--open", paged.string()}), opening({"--hnswlib", peer.string()}),
              opening({"--open", flat.string()}), opening({"--refuse", foreign.string()}),
              opening({"--idle", "-"})});
  const ProcessUsage &ours = runs[0], &theirs = runs[1], &format2 = runs[2], &refused = runs[3],
                     &idle = runs[4];
  std::printf("  format 3 file %.1f MB, format 2 file %.1f MB, hnswlib index %.1f MB\n", paged_mb,
              static_cast<double>(fs::file_size(flat)) / (1024.0 * 1024.0),
              static_cast<double>(fs::file_size(peer)) / (1024.0 * 1024.0));
  print_run("open format 3 (ours)", ours);
  print_run("loadIndex (hnswlib)", theirs);
  print_run("open format 2 (ours)", format2);
  print_run("refuse a 1 GiB non-store file", refused);
  print_run("start and exit only", idle);
  double peak_mb = static_cast<double>(ours.peak_kib) / 1024.0;
  std::printf("  format 3 peak / file size %.2f (goal below 1.50)\n", peak_mb / paged_mb);
  std::printf("  ratio ours / hnswlib: wall %.2f  cpu %.2f  peak %.2f\n",
              ours.wall_ms / theirs.wall_ms, ours.cpu_ms / theirs.cpu_ms,
              static_cast<double>(ours.peak_kib) / static_cast<double>(theirs.peak_kib));
  std::printf("  refusal peak %.1f MB (goal below 16)\n",
              static_cast<double>(refused.peak_kib) / 1024.0);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ours.peak_kib >= 0 && theirs.peak_kib >= 0 && format2.peak_kib >= 0 &&
                 refused.peak_kib >= 0
             ? 0
             : 1;
}
