// Any bytes, with their frames' checksums made right, as the write-ahead log of a fixed valid
// snapshot: the replay yields an image that decodes, or fails with Corrupt; never a crash or
// an image grown past the log's size.
#include <cstdint>
#include <cstdlib>

#include "fuzz_inputs.hpp"
#include "fuzz_limits.hpp"
#include "tavolk/vector_store/wal.hpp"

namespace fuzz = tavolk::vector_store::fuzz;

// Frames whose patches carry a few 4096-byte pages, up to a format 3 image.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::initialize_options(argc, argv, 16 * tavolk::vector_store::kPageSize);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& snapshot = fuzz::wal_base_snapshot();
  const fuzz::Bytes log = fuzz::wal_input({data, size});
  auto replay = tavolk::vector_store::vector_replay_images(snapshot, std::span(log));
  if (!replay) {
    if (replay.error().kind() != tavolk::vector_store::StoreError::Kind::Corrupt) std::abort();
    return 0;
  }
  if (replay->image.size() > snapshot.size() + size) std::abort();
  if (!tavolk::vector_store::vector_decode_snapshot(replay->image)) std::abort();
  return 0;
}
