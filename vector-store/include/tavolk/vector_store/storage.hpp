// Snapshot formats 1 and 2: magic "TVEC", a u32 version, (format 2) the 16-byte database
// identity and the u64 sequence, a u32 collection count, the collection records and a
// trailing CRC-32 of everything before it. The decoder also recognises format 3 and hands
// it to the paged decoder (paged.hpp).
//
// Files are outside input: every count read from them is checked against the bytes that
// remain before it sizes an allocation, so a damaged or hostile file fails with "unexpected
// end of file" instead of exhausting memory.
//
// Thread safety: pure functions over the bytes they are given; a SnapshotReader is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tavolk/vector_store/collection.hpp"
#include "tavolk/vector_store/error.hpp"

namespace tavolk::vector_store {

inline constexpr std::uint32_t kNoEntryPoint = 0xFFFFFFFF;
// The highest snapshot format this reader understands.
inline constexpr std::uint32_t kNewestFormat = 3;

// Collections by name, in byte-wise order of their UTF-8 names.
using CollectionMap = std::map<std::string, Collection>;

// CRC-32 of ISO-HDLC, as zlib computes it.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);
std::uint32_t load_u32(const std::uint8_t* bytes);
std::uint64_t load_u64(const std::uint8_t* bytes);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// A little-endian cursor over bytes. Every read needs its whole width before the end and
// then advances; running past the end fails with Corrupt "unexpected end of file".
class SnapshotReader {
 public:
  explicit SnapshotReader(std::span<const std::uint8_t> bytes, std::size_t position = 0)
      : bytes_(bytes), position_(position) {}

  StoreResult<std::uint8_t> u8();
  StoreResult<std::uint32_t> u32();
  StoreResult<std::uint64_t> u64();
  StoreResult<float> f32();
  // A u32 byte count and that many bytes of UTF-8 ("invalid UTF-8 string" otherwise).
  StoreResult<std::string> string();
  // Appends n f32 values (n × 4 bytes). Fails with "overflow" when n × 4 does not fit in
  // 64 bits, before the length is checked.
  // `Floats` is std::vector<float> or LargePageVector<float>.
  template <class Floats>
  StoreResult<void> f32s(std::uint64_t n, Floats& out);
  StoreResult<void> u32s(std::uint64_t n, std::vector<std::uint32_t>& out);
  // The next n bytes, borrowed.
  StoreResult<std::span<const std::uint8_t>> bytes(std::uint64_t n);

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_;
};

// The checks that need only a snapshot's first bytes (at least min(size, 16)) and its size:
// the magic, the smallest length and the version, failing as vector_decode_snapshot does.
// Answers the version (1 to 3). A file is judged by them before it is read whole.
StoreResult<std::uint32_t> vector_snapshot_version(std::span<const std::uint8_t> head,
                                                   std::uint64_t size);
// Decodes a whole snapshot image (any format) into its collections. Fails with Corrupt (the
// texts name the collection where one collection's check failed) or UnsupportedVersion for
// a version other than 1 to 3, which is checked before the checksum.
StoreResult<CollectionMap> vector_decode_snapshot(std::span<const std::uint8_t> image);
// Decodes one collection record of format 1 or 2 and leaves the reader just past it.
StoreResult<Collection> vector_decode_collection(SnapshotReader& reader, std::uint32_t version);

}  // namespace tavolk::vector_store
