// Writers of the vector store's files, for tests only: snapshots of formats 1 and 2 byte for
// byte, paged format 3 snapshots, and write-ahead logs whose frames turn one image into the
// next. The program itself never writes these files. The CRC-32 here is a plain bitwise one
// of our own, so that a fault in how the reader calls zlib cannot hide behind the writer.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavolk::testing {

using Bytes = std::vector<std::uint8_t>;

struct VectorNodeSpec {
  std::string id;
  bool deleted = false;
  std::optional<std::string> metadata;                 // the JSON text, written as it is
  std::vector<std::vector<std::uint32_t>> layers{{}};  // layer 0 first
  std::vector<float> values;                           // f32 collections
  std::vector<std::int8_t> codes;                      // int8 collections
  float scale = 1.0f;                                  // int8 collections
};

struct VectorCollectionSpec {
  std::string name;
  std::uint32_t dim = 2;
  std::uint8_t metric = 1;    // 0 cosine, 1 l2, 2 dot
  std::uint8_t encoding = 0;  // 0 f32, 1 int8 (format 2 and 3 only)
  std::uint32_t m = 16;
  std::uint32_t ef_construction = 200;
  std::uint32_t ef_search = 64;
  std::uint64_t rng_state = 0;
  std::uint32_t entry_point = 0xFFFFFFFF;
  std::uint32_t max_level = 0;
  std::vector<VectorNodeSpec> nodes;
};

struct VectorSnapshotSpec {
  std::uint32_t version = 2;
  std::array<std::uint8_t, 16> identity{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint64_t sequence = 0;
  std::vector<VectorCollectionSpec> collections;
  // Format 3: free pages added after the objects.
  std::size_t free_pages = 0;
};

// A collection whose nodes form one layer-0 ring (node i linked to i-1 and i+1), entry point
// 0, vectors (i, i*i mod 7) in the collection's dim (other components 0.5).
VectorCollectionSpec ring_collection(std::string name, std::uint32_t nodes, std::uint32_t dim = 2);

std::uint32_t test_crc32(std::span<const std::uint8_t> bytes, std::uint32_t preset = 0xFFFFFFFF);
void put_u8(Bytes& out, std::uint8_t value);
void put_u16(Bytes& out, std::uint16_t value);
void put_u32(Bytes& out, std::uint32_t value);
void put_u64(Bytes& out, std::uint64_t value);
void put_f32(Bytes& out, float value);
void put_string(Bytes& out, std::string_view text);
void store_u32(Bytes& out, std::size_t offset, std::uint32_t value);
void store_u64(Bytes& out, std::size_t offset, std::uint64_t value);

// One collection record of format 1 or 2.
Bytes write_collection_record(const VectorCollectionSpec& collection, std::uint32_t version);
// A whole snapshot of format 1 or 2 (spec.version), trailing CRC-32 included.
Bytes write_vector_snapshot(const VectorSnapshotSpec& spec);
// Puts the CRC-32 of everything before the last four bytes into them.
void reseal_snapshot(Bytes& image);

// A paged (format 3) snapshot: page 0, then for collection c (id c + 1) its header object and
// node objects in node order, each cut into 4060-byte chunks, then spec.free_pages free pages.
Bytes write_paged_snapshot(const VectorSnapshotSpec& spec);
// Recomputes the checksum of page `page`.
void reseal_page(Bytes& image, std::size_t page);
// Recomputes the directory root from the stored page checksums.
void reseal_root(Bytes& image);
// The root of the checksum tree over the given leaves.
std::uint32_t test_tree_root(std::span<const std::uint32_t> leaves);

// The 24-byte log header for the identity.
Bytes wal_header(const std::array<std::uint8_t, 16>& identity);
// A frame around `payload`: length, length CRC, payload, payload CRC.
Bytes wal_frame_from_payload(const Bytes& payload);
// Walks the frames of a log from the end of its 24-byte header by their lengths as they
// stand and makes each frame's length CRC, and the payload CRC of each complete frame,
// right. The header and the lengths are left as they are.
void reseal_wal_frames(Bytes& log);
// The frame with `sequence` that turns image `before` into image `after`: one patch per
// 4096-byte page that differs or lies past the end of `before`.
Bytes wal_frame(std::uint64_t sequence, const Bytes& before, const Bytes& after);

}  // namespace tavolk::testing
