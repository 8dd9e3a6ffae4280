/*
 * Turns the bytes of a database image into collections. vector_decode_snapshot judges the magic
 * and version, passes format 3 on to the paged decoder, and for formats 1 and 2 compares the
 * checksum before SnapshotReader walks the body. vector_decode_collection then takes one
 * collection after another from that shared reader, whose position carries over from call to call.
 * Sizes found in the image are held against the bytes that remain before memory is set aside for
 * them. The first failure ends the decoding, and the caller gets an error instead of a partial
 * result.
 */
#include "tavolk/vector_store/storage.hpp"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/text.hpp"
#include "tavolk/vector_store/paged.hpp"

namespace tavolk::vector_store {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'V', 'E', 'C'};
// A version 1 file without collections: magic, version, collection count and checksum, 4 bytes
// each.
constexpr std::size_t kSmallestSnapshot = 16;
// Largest element count whose size in 4-byte units still fits in 64 bits.
constexpr std::uint64_t kMaxWordCount = 4611686018427387903ULL;
// The smallest node record: id length (4), deleted (1), metadata flag (1), level count (1)
// and one link count (4), less one so that the bound stays generous.
constexpr std::size_t kMinNodeRecordBytes = 10;
// Metadata nests at most 127 arrays or objects deep; the parser fails when a 128th opens.
constexpr int kMetadataDepthBudget = 128;

StoreError end_of_file() {
  return StoreError::corrupt("unexpected end of file");
}

StoreError named(const std::string& name, std::string_view text) {
  return StoreError::corrupt("collection '" + name + "': " + std::string(text));
}

}  // namespace

// The first call fetches zlib's start value, so an empty span yields 0. The WAL replay relies on
// this for frames of length zero.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  // zlib takes the length as uInt; feed very large spans in pieces.
  while (left > 0) {
    uInt piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, data, piece);
    data += piece;
    left -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

// Assembles the value byte by byte, which works at any alignment and on any host byte order: 01 02
// 00 00 gives 1 + 2 * 256 = 513. The casts come before the shifts because a high byte shifted by
// 24 as an int would reach the sign bit.
std::uint32_t load_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint64_t load_u64(const std::uint8_t* bytes) {
  return static_cast<std::uint64_t>(load_u32(bytes)) |
         static_cast<std::uint64_t>(load_u32(bytes + 4)) << 32;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return tavolk::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Like the other fixed-size reads, it compares sizes before moving position_, so a failed read
// consumes nothing.
StoreResult<std::uint8_t> SnapshotReader::u8() {
  if (remaining() < 1) return fail(end_of_file());
  return bytes_[position_++];
}

StoreResult<std::uint32_t> SnapshotReader::u32() {
  if (remaining() < 4) return fail(end_of_file());
  std::uint32_t value = load_u32(bytes_.data() + position_);
  position_ += 4;
  return value;
}

StoreResult<std::uint64_t> SnapshotReader::u64() {
  if (remaining() < 8) return fail(end_of_file());
  std::uint64_t value = load_u64(bytes_.data() + position_);
  position_ += 8;
  return value;
}

// Copies the bit pattern unchanged, so NaN and infinity come through; callers that need finite
// numbers test for them.
StoreResult<float> SnapshotReader::f32() {
  std::uint32_t bits = TAVOLK_TRY(u32());
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Compares n in 64 bits before adding it to position_, so a huge length cannot wrap around. The
// result is a view into the image, not a copy, and is valid only as long as the image is.
StoreResult<std::span<const std::uint8_t>> SnapshotReader::bytes(std::uint64_t n) {
  if (n > remaining()) return fail(end_of_file());
  auto view = bytes_.subspan(position_, static_cast<std::size_t>(n));
  position_ += static_cast<std::size_t>(n);
  return view;
}

// The length prefix counts bytes, not characters: "é" is stored with length 2.
StoreResult<std::string> SnapshotReader::string() {
  std::uint32_t length = TAVOLK_TRY(u32());
  auto view = TAVOLK_TRY(bytes(length));
  if (!is_valid_utf8(view)) return fail(StoreError::corrupt("invalid UTF-8 string"));
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// Appends to `out` and keeps what is already there. The count is bounded before the
// multiplication: n = 2^62 would make n * 4 wrap to 0 and pass the length check in bytes().
template <class Floats>
StoreResult<void> SnapshotReader::f32s(std::uint64_t n, Floats& out) {
  if (n > kMaxWordCount) return fail(StoreError::corrupt("overflow"));
  auto view = TAVOLK_TRY(bytes(n * 4));
  std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(n));
  // Little-endian host: the stored bytes are the values.
  static_assert(std::endian::native == std::endian::little);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(out.data() + start, view.data(), view.size());
  return {};
}

// The template body is in this source file, so other files can link only the containers
// instantiated here; a further container type needs its own line.
template StoreResult<void> SnapshotReader::f32s(std::uint64_t, std::vector<float>&);
template StoreResult<void> SnapshotReader::f32s(std::uint64_t, LargePageVector<float>&);

StoreResult<void> SnapshotReader::u32s(std::uint64_t n, std::vector<std::uint32_t>& out) {
  if (n > kMaxWordCount) return fail(StoreError::corrupt("overflow"));
  auto view = TAVOLK_TRY(bytes(n * 4));
  std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(out.data() + start, view.data(), view.size());
  return {};
}

// Reads the fields in exactly the order they are stored, so no read may move. Version 1 has no
// encoding byte and keeps its vectors after the node records; version 2 stores them before. Layout
// and graph structure are checked here, while dim, m and the ef values are left to
// build_collection at the end.
StoreResult<Collection> vector_decode_collection(SnapshotReader& reader, std::uint32_t version) {
  std::string name = TAVOLK_TRY(reader.string());
  CollectionConfig config;
  config.dim = TAVOLK_TRY(reader.u32());
  std::uint8_t metric = TAVOLK_TRY(reader.u8());
  if (metric > 2) return fail(named(name, "unknown metric"));
  config.metric = static_cast<Metric>(metric);
  if (version >= 2) {
    std::uint8_t encoding = TAVOLK_TRY(reader.u8());
    if (encoding > 1) return fail(named(name, "unknown vector encoding"));
    config.quantization = static_cast<Quantization>(encoding);
  }
  config.m = TAVOLK_TRY(reader.u32());
  config.ef_construction = TAVOLK_TRY(reader.u32());
  config.ef_search = TAVOLK_TRY(reader.u32());
  Graph graph;
  graph.rng_state = TAVOLK_TRY(reader.u64());
  std::uint32_t n = TAVOLK_TRY(reader.u32());
  std::uint32_t entry = TAVOLK_TRY(reader.u32());
  if (entry != kNoEntryPoint && entry >= n) return fail(named(name, "entry point out of range"));
  std::uint32_t max_level = TAVOLK_TRY(reader.u32());
  // A collection with nodes needs an entry point. The opposite case, an entry point without nodes,
  // already failed above, since with n = 0 any real entry is >= n.
  if ((n > 0 && entry == kNoEntryPoint) || max_level > kMaxLevel) {
    return fail(named(name, "invalid graph header"));
  }
  graph.max_level = max_level;
  if (entry != kNoEntryPoint) graph.entry_point = entry;
  graph.m = config.m;
  graph.ef_construction = config.ef_construction;
  graph.ef_search = config.ef_search;

  VectorStorage vectors;
  vectors.dim = config.dim;
  vectors.quantization = config.quantization;
  // Two 32-bit factors cannot overflow 64 bits. dim has not been range-checked yet, but a product
  // larger than the image fails in the reader.
  std::uint64_t components = static_cast<std::uint64_t>(n) * config.dim;
  if (version >= 2) {
    // One scale per node comes first, then dim one-byte codes per node.
    if (config.quantization == Quantization::Int8) {
      TAVOLK_CHECK(reader.f32s(n, vectors.scales));
      for (float scale : vectors.scales) {
        if (!std::isfinite(scale) || !(scale > 0.0f)) {
          return fail(named(name, "invalid quantization scale"));
        }
      }
      auto codes = TAVOLK_TRY(reader.bytes(components));
      vectors.codes.resize(codes.size());
      if (!codes.empty()) std::memcpy(vectors.codes.data(), codes.data(), codes.size());
    } else {
      TAVOLK_CHECK(reader.f32s(components, vectors.values));
    }
  }

  // n is only a claim of the file, so the reservation follows the bytes left: with n at four
  // billion and 1000 bytes remaining, room is 100, and the loop below fails when the data runs
  // out.
  std::size_t room = std::min<std::size_t>(n, reader.remaining() / kMinNodeRecordBytes);
  std::vector<std::string> ids;
  std::vector<std::optional<json::Value>> metadata;
  std::vector<std::uint8_t> deleted;
  ids.reserve(room);
  metadata.reserve(room);
  deleted.reserve(room);
  graph.reserve(room);
  std::vector<std::uint32_t> links;
  for (std::uint32_t i = 0; i < n; ++i) {
    ids.push_back(TAVOLK_TRY(reader.string()));
    std::uint8_t flag = TAVOLK_TRY(reader.u8());
    if (flag > 1) return fail(named(name, "invalid deletion flag"));
    deleted.push_back(flag);
    // Flag 1 with the text "null" gives a JSON null, which stays distinct from flag 0, where the
    // node has no metadata.
    std::uint8_t has_metadata = TAVOLK_TRY(reader.u8());
    if (has_metadata == 1) {
      std::string text = TAVOLK_TRY(reader.string());
      auto value = json::parse(text, kMetadataDepthBudget);
      if (!value) return fail(named(name, "invalid metadata"));
      metadata.emplace_back(std::move(*value));
    } else if (has_metadata == 0) {
      metadata.emplace_back(std::nullopt);
    } else {
      return fail(named(name, "invalid metadata flag"));
    }
    std::uint8_t levels = TAVOLK_TRY(reader.u8());
    // The count includes layer 0, so with max_level 2 a node may have 1 to 3 layers.
    if (levels == 0 || levels > static_cast<std::uint64_t>(max_level) + 1) {
      return fail(named(name, "invalid node level"));
    }
    // Layers are appended from 0 upwards and end_node() closes the node, so graph numbering
    // follows file order and matches ids, metadata and deleted.
    for (std::uint8_t layer = 0; layer < levels; ++layer) {
      std::uint32_t count = TAVOLK_TRY(reader.u32());
      links.clear();
      links.reserve(std::min<std::size_t>(count, reader.remaining() / 4));
      for (std::uint32_t l = 0; l < count; ++l) {
        std::uint32_t link = TAVOLK_TRY(reader.u32());
        if (link >= n) return fail(named(name, "link out of range"));
        links.push_back(link);
      }
      graph.add_layer(links);
    }
    graph.end_node();
  }
  // Needs a second pass because a link may point to a node that is decoded later. A link on layer
  // 1 requires a target with at least 2 layers; otherwise a walk along that layer would ask the
  // target for a list it does not have.
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t layer = 0; layer < graph.level_count(i); ++layer) {
      for (std::uint32_t link : graph.links(i, layer)) {
        if (graph.level_count(link) <= layer) {
          return fail(named(name, "link to a node missing from its layer"));
        }
      }
    }
  }
  if (graph.entry_point && graph.level_count(*graph.entry_point) != max_level + 1) {
    return fail(named(name, "entry point is not on the top layer"));
  }
  if (version < 2) TAVOLK_CHECK(reader.f32s(components, vectors.values));
  // Placed after both points where values can be read, so it covers either version. Int8 codes are
  // integers, and their scales were tested above.
  if (config.quantization == Quantization::F32) {
    for (float component : vectors.values) {
      if (!std::isfinite(component)) return fail(named(name, "non-finite vector"));
    }
  }
  return build_collection(std::move(name), config, std::move(vectors), std::move(ids),
                          std::move(metadata), std::move(deleted), std::move(graph));
}

// Takes the head and the full size separately, so a file can be judged before all of it is read.
// The order decides the message: 3 bytes are "not a Tavolk Vector file", while 10 bytes with the
// right magic are "truncated".
StoreResult<std::uint32_t> vector_snapshot_version(std::span<const std::uint8_t> head,
                                                   std::uint64_t size) {
  if (size < 4 || head.size() < 4 || std::memcmp(head.data(), kMagic, 4) != 0) {
    return fail(StoreError::corrupt("not a Tavolk Vector file"));
  }
  if (size < kSmallestSnapshot || head.size() < 8) {
    return fail(StoreError::corrupt("file is truncated"));
  }
  std::uint32_t version = load_u32(head.data() + 4);
  if (version < 1 || version > kNewestFormat) return fail(StoreError::unsupported_version(version));
  return version;
}

StoreResult<CollectionMap> vector_decode_snapshot(std::span<const std::uint8_t> image) {
  std::uint32_t version = TAVOLK_TRY(vector_snapshot_version(image, image.size()));
  if (version == 3) return vector_decode_paged_collections(image);
  // Cannot wrap, as the version check has refused images under 16 bytes. The last 4 bytes hold the
  // checksum of everything before them.
  std::size_t body = image.size() - 4;
  if (crc32_of(image.first(body)) != load_u32(image.data() + body)) {
    return fail(StoreError::corrupt("checksum mismatch"));
  }
  SnapshotReader reader(image.first(body), 8);
  // Skips the 16-byte identity and the 8-byte sequence number, which image_identity and
  // image_sequence read straight from the image.
  if (version == 2) TAVOLK_CHECK(reader.bytes(24));
  std::uint32_t count = TAVOLK_TRY(reader.u32());
  CollectionMap collections;
  for (std::uint32_t c = 0; c < count; ++c) {
    Collection collection = TAVOLK_TRY(vector_decode_collection(reader, version));
    // The name is copied out first, because the same call that uses it as key also moves the
    // collection.
    std::string name = collection.name();
    auto [it, inserted] = collections.try_emplace(std::move(name), std::move(collection));
    if (!inserted) return fail(StoreError::corrupt("duplicate collection name"));
  }
  if (reader.remaining() != 0) return fail(StoreError::corrupt("unexpected trailing data"));
  return collections;
}

}  // namespace tavolk::vector_store
