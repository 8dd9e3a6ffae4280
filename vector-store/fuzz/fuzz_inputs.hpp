// How the store's fuzz targets turn raw bytes into the input they decode, shared with the
// program that writes their seed corpora and the test that checks those seeds: every
// checksum is recomputed so that the fuzzer reaches the record, object and frame checks
// instead of stopping at the first CRC, and the log target replays over one fixed snapshot.
#pragma once

#include <cstdint>
#include <span>

#include "tavolk/testing/vector_files.hpp"
#include "tavolk/vector_store/paged.hpp"

namespace tavolk::vector_store::fuzz {

using tavolk::testing::Bytes;

// Cut to whole pages, a zero root appended, then every page checksum and the root resealed.
// Empty when the bytes do not hold one page.
inline Bytes paged_input(std::span<const std::uint8_t> data) {
  std::size_t pages = data.size() / kPageSize;
  if (pages == 0) return {};
  Bytes image(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pages * kPageSize));
  image.resize(pages * kPageSize + 4, 0);
  for (std::size_t i = 0; i < pages; ++i) tavolk::testing::reseal_page(image, i);
  tavolk::testing::reseal_root(image);
  return image;
}

// A whole snapshot image: format 3 (version field 3) resealed page by page with the last four
// bytes as its root, any other with its trailing CRC-32 made right.
inline Bytes snapshot_input(std::span<const std::uint8_t> data) {
  if (data.size() >= 16 && load_u32(data.data() + 4) == 3 && (data.size() - 4) % kPageSize == 0) {
    return paged_input(data);
  }
  Bytes image(data.begin(), data.end());
  if (image.size() >= 16) tavolk::testing::reseal_snapshot(image);
  return image;
}

// A log with every frame's length and payload checksums made right, walking the frames by
// their lengths as they stand; the header is left as it is.
inline Bytes wal_input(std::span<const std::uint8_t> data) {
  Bytes log(data.begin(), data.end());
  tavolk::testing::reseal_wal_frames(log);
  return log;
}

// The snapshot every log input is replayed over: format 2, sequence 2, one ring of three.
inline const Bytes& wal_base_snapshot() {
  static const Bytes image = [] {
    tavolk::testing::VectorSnapshotSpec spec;
    spec.version = 2;
    spec.sequence = 2;
    spec.collections = {tavolk::testing::ring_collection("c", 3)};
    return tavolk::testing::write_vector_snapshot(spec);
  }();
  return image;
}

}  // namespace tavolk::vector_store::fuzz
