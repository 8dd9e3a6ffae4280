// Writes the seed corpora of the store's three fuzz targets: real snapshots of formats 1 to
// 3 and real logs over the log target's snapshot, small, each reaching a different part of
// the decoders (metric, encoding, upper layers, metadata, deleted nodes, a node in two
// chunks, free pages, skipped and applied frames, an interrupted frame). The same program
// gives the same bytes; `corpus_test` checks that every committed seed still decodes.
//
// usage: tavolk-vector-fuzz-corpus CORPUS_FOLDER   (vector-store/fuzz/corpus)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_inputs.hpp"

namespace {

using namespace tavolk::testing;
using tavolk::vector_store::fuzz::Bytes;
namespace fs = std::filesystem;

// Six nodes in a ring on layer 0; nodes 0 and 3 also on layer 1, node 0 the entry point;
// node 2 deleted, nodes 1 and 4 with metadata.
VectorCollectionSpec layered(std::string name, std::uint8_t metric, std::uint8_t encoding) {
  VectorCollectionSpec c = ring_collection(std::move(name), 6, 4);
  c.metric = metric;
  c.encoding = encoding;
  c.max_level = 1;
  c.nodes[0].layers.push_back({3});
  c.nodes[3].layers.push_back({0});
  c.nodes[2].deleted = true;
  c.nodes[1].metadata = R"({"kind":"a","n":[1,2.5,null,true]})";
  c.nodes[4].metadata = R"("x")";
  if (encoding == 1) {
    for (auto& node : c.nodes) {
      node.codes.clear();
      for (float value : node.values) node.codes.push_back(static_cast<std::int8_t>(value * 10));
      node.scale = 0.1f;
    }
  }
  return c;
}

VectorSnapshotSpec store(std::uint32_t version, std::uint64_t sequence,
                         std::vector<VectorCollectionSpec> collections) {
  VectorSnapshotSpec spec;
  spec.version = version;
  spec.sequence = sequence;
  spec.collections = std::move(collections);
  return spec;
}

Bytes image_of(const VectorSnapshotSpec& spec) {
  return spec.version == 3 ? write_paged_snapshot(spec) : write_vector_snapshot(spec);
}

// A paged image without its root: the paged target takes whole pages only.
Bytes pages_of(VectorSnapshotSpec spec) {
  Bytes image = write_paged_snapshot(spec);
  image.resize(image.size() - 4);
  return image;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

bool write(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  VectorCollectionSpec wide = ring_collection("wide", 2, 1100);  // 4400-byte vectors
  const std::vector<std::pair<std::string, Bytes>> snapshots = {
      {"format1", image_of(store(1, 0, {ring_collection("c", 4, 3)}))},
      {"format2_cosine_layers", image_of(store(2, 5, {layered("docs", 0, 0)}))},
      {"format2_int8_dot",
       image_of(store(2, 6, {layered("codes", 2, 1), ring_collection("b", 1)}))},
      {"format3", image_of(store(3, 7, {layered("docs", 1, 0)}))},
  };
  VectorSnapshotSpec with_free = store(3, 8, {layered("codes", 1, 1)});
  with_free.free_pages = 1;
  const std::vector<std::pair<std::string, Bytes>> paged = {
      {"empty", pages_of(store(3, 1, {}))},
      {"int8_free_page", pages_of(with_free)},
      {"node_in_two_chunks", pages_of(store(3, 9, {wide}))},
  };

  // Logs over the log target's snapshot (format 2, sequence 2, ring "c" of 3).
  const Bytes& base = tavolk::vector_store::fuzz::wal_base_snapshot();
  const auto identity = VectorSnapshotSpec{}.identity;
  Bytes grown = image_of(store(2, 3, {ring_collection("c", 5)}));
  Bytes layers = image_of(store(2, 4, {ring_collection("c", 5), layered("docs", 0, 0)}));
  Bytes paged_image = image_of(store(3, 4, {ring_collection("c", 5)}));
  Bytes header = wal_header(identity);
  Bytes first = wal_frame(3, base, grown);
  Bytes interrupted = wal_frame(4, grown, layers);
  interrupted.resize(interrupted.size() / 2);
  const std::vector<std::pair<std::string, Bytes>> logs = {
      {"header_only", header},
      {"one_frame", concat({header, first})},
      {"two_frames", concat({header, first, wal_frame(4, grown, layers)})},
      {"skipped_then_applied", concat({header, wal_frame(2, base, base), first})},
      {"to_format3", concat({header, first, wal_frame(4, grown, paged_image)})},
      {"interrupted_frame", concat({header, first, interrupted})},
  };

  const std::pair<const char*, const std::vector<std::pair<std::string, Bytes>>*> targets[] = {
      {"vector_snapshot", &snapshots}, {"vector_paged", &paged}, {"vector_wal", &logs}};
  for (const auto& [target, seeds] : targets) {
    fs::path folder = root / target;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : *seeds) {
      if (!write(folder / name, bytes)) {
        std::fprintf(stderr, "could not write %s\n", (folder / name).c_str());
        return 1;
      }
    }
  }
  return 0;
}
