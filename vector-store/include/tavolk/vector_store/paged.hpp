// Snapshot format 3: 4096-byte pages each ending in its own CRC-32, then one u32 root of a
// checksum tree over the page checksums. Page 0 is the header (identity, sequence, page
// count, next collection id); every other page is free (all zero) or one chunk of an
// object. A collection is one header object (kind 1) plus one object per node (kind 2); the
// decoder rebuilds each collection's format 2 record from them.
//
// Every page is verified, in file order, before any object is interpreted. Failures of this
// layout read "paged snapshot: <reason>"; failures of the rebuilt record keep the record
// decoder's own texts.
//
// Thread safety: pure functions; a PagedState is an immutable value once read.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tavolk/vector_store/error.hpp"
#include "tavolk/vector_store/storage.hpp"

namespace tavolk::vector_store {

inline constexpr std::size_t kPageSize = 4096;
// Payload room of a chunk page: the page less its 32-byte chunk header and 4-byte checksum.
inline constexpr std::size_t kChunkPayload = 4060;
inline constexpr std::size_t kChunkHeader = 32;
inline constexpr std::size_t kPageChecksumOffset = 4092;
// The longest collection name a paged snapshot may hold.
inline constexpr std::size_t kMaxPagedName = 255;
// Register preset of the checksum tree's hash. zlib's crc32() complements its start value
// first, so the value handed to it is the complement of this preset.
inline constexpr std::uint32_t kTreeHashPreset = 0x4FE34515;

enum class ObjectKind : std::uint8_t { CollectionHeader = 1, Node = 2 };

struct ObjectKey {
  std::uint64_t collection = 0;
  std::uint8_t kind = 0;
  std::uint32_t item = 0;
  auto operator<=>(const ObjectKey&) const = default;
};

struct PagedState {
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t sequence = 0;
  std::uint64_t page_count = 0;
  std::uint64_t next_collection_id = 0;
  // The checksum tree as a heap array; entry 1 is the root.
  std::vector<std::uint32_t> tree;
  // Each object's pages in chunk order.
  std::map<ObjectKey, std::vector<std::uint32_t>> objects;
  std::vector<std::uint32_t> free_pages;
  // Collection names to collection ids, in byte-wise name order.
  std::map<std::string, std::uint64_t> names;
};

// The hash of two tree values: CRC-32 preset to kTreeHashPreset over the 8 bytes of x, y.
std::uint32_t tree_hash(std::uint32_t x, std::uint32_t y);
// The heap array of the checksum tree over the page checksums (leaves padded with 0 to a
// power of two); entry 1 is the root.
std::vector<std::uint32_t> directory_root_checksum(std::span<const std::uint32_t> page_checksums);
// The checks that need only a format 3 file's size and its first page (at least
// min(size, kPageSize) bytes): the page count the size gives, page 0's checksum and the
// header, failing as vector_read_paged does. A file is judged by them before it is read whole.
StoreResult<void> vector_check_paged_head(std::span<const std::uint8_t> head, std::uint64_t size);
// Verifies every page and builds the object table. The state refers to pages by number and
// copies none: objects are read from the image they were verified in.
StoreResult<PagedState> vector_read_paged(std::span<const std::uint8_t> image);
// The object's size and bytes in `image` (the one its state was read from): its chunks'
// payloads in chunk order.
std::uint64_t object_size(std::span<const std::uint8_t> image,
                          std::span<const std::uint32_t> pages);
std::vector<std::uint8_t> assemble_object(std::span<const std::uint8_t> image,
                                          const PagedState& state, const ObjectKey& key);

struct PagedDecode {
  PagedState state;
  CollectionMap collections;
};
// Reads the pages, then rebuilds every collection's record in one buffer, straight from the
// pages, and decodes it.
StoreResult<PagedDecode> vector_decode_paged(std::span<const std::uint8_t> image);
// The collections of vector_decode_paged.
StoreResult<CollectionMap> vector_decode_paged_collections(std::span<const std::uint8_t> image);

}  // namespace tavolk::vector_store
