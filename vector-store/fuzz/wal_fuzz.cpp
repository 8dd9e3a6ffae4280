// Any bytes as the write-ahead log of a fixed valid snapshot: the replay yields an image
// that decodes, or fails with Corrupt; never a crash or an image grown past the log's size.
#include <cstdint>
#include <cstdlib>

#include "fuzz_limits.hpp"

#include "tavolk/testing/vector_files.hpp"
#include "tavolk/vector_store/storage.hpp"
#include "tavolk/vector_store/wal.hpp"

namespace {

const tavolk::testing::Bytes& base_snapshot() {
  static const tavolk::testing::Bytes image = [] {
    tavolk::testing::VectorSnapshotSpec spec;
    spec.version = 2;
    spec.sequence = 2;
    spec.collections = {tavolk::testing::ring_collection("c", 3)};
    return tavolk::testing::write_vector_snapshot(spec);
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& snapshot = base_snapshot();
  auto replay = tavolk::vector_store::vector_replay_images(
      snapshot, std::span<const std::uint8_t>(data, size));
  if (!replay) {
    if (replay.error().kind() != tavolk::vector_store::StoreError::Kind::Corrupt) std::abort();
    return 0;
  }
  if (replay->image.size() > snapshot.size() + size) std::abort();
  if (!tavolk::vector_store::vector_decode_snapshot(replay->image)) std::abort();
  return 0;
}
