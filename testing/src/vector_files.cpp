/*
 * Builds byte images of a vector store's files for tests: a sequential snapshot, a paged snapshot
 * (version 3) and a write-ahead log. The put functions append little-endian fields to a buffer,
 * while the store functions overwrite bytes that are already there. Writers lay out the content
 * first and fill in checksums last, and the reseal functions repeat that last step so that a test
 * can alter an image and make its checksums match again. In a paged image the pages must be
 * resealed before the root, which is computed from their stored checksums.
 */
#include "tavolk/testing/vector_files.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tavolk::testing {
namespace {

constexpr std::size_t kPage = 4096;
// What a page has left for content: 4096 less a 32-byte page header and a 4-byte checksum at
// offset 4092.
constexpr std::size_t kPayload = 4060;

// Little-endian, built from the highest byte down: 01 02 00 00 gives 513. Four bytes must exist at
// `offset`.
std::uint32_t read_u32(const Bytes& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

std::uint64_t read_u64(const Bytes& bytes, std::size_t offset) {
  return std::uint64_t{read_u32(bytes, offset + 4)} << 32 | read_u32(bytes, offset);
}

// The node count comes from the list itself, but the entry point and top level are written as the
// spec gives them, even if they don't fit the nodes.
Bytes collection_header_fields(const VectorCollectionSpec& c, bool with_encoding) {
  Bytes out;
  put_string(out, c.name);
  put_u32(out, c.dim);
  put_u8(out, c.metric);
  if (with_encoding) put_u8(out, c.encoding);
  put_u32(out, c.m);
  put_u32(out, c.ef_construction);
  put_u32(out, c.ef_search);
  put_u64(out, c.rng_state);
  put_u32(out, static_cast<std::uint32_t>(c.nodes.size()));
  put_u32(out, c.entry_point);
  put_u32(out, c.max_level);
  return out;
}

// Holds everything about a node except its vector, which callers write separately. A presence byte
// before the metadata keeps absent metadata distinct from an empty string.
Bytes node_record(const VectorNodeSpec& node) {
  Bytes out;
  put_string(out, node.id);
  put_u8(out, node.deleted ? 1 : 0);
  if (node.metadata) {
    put_u8(out, 1);
    put_string(out, *node.metadata);
  } else {
    put_u8(out, 0);
  }
  // The count has one byte, so a node can have at most 255 layers.
  put_u8(out, static_cast<std::uint8_t>(node.layers.size()));
  for (const auto& layer : node.layers) {
    put_u32(out, static_cast<std::uint32_t>(layer.size()));
    for (std::uint32_t link : layer) put_u32(out, link);
  }
  return out;
}

void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

// Links each node to the previous and next one on layer 0, closing the ring at the ends. An empty
// collection gets 0xFFFFFFFF as its entry point. With any nodes, `dim` must be at least 1, because
// the first coordinate is always set.
VectorCollectionSpec ring_collection(std::string name, std::uint32_t nodes, std::uint32_t dim) {
  VectorCollectionSpec c;
  c.name = std::move(name);
  c.dim = dim;
  c.entry_point = nodes == 0 ? 0xFFFFFFFF : 0;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    VectorNodeSpec node;
    node.id = "n" + std::to_string(i);
    // Adding `nodes` before subtracting 1 avoids unsigned wraparound: in a ring of 5, node 0 links
    // to 4 and 1.
    if (nodes > 1) node.layers[0] = {(i + nodes - 1) % nodes, (i + 1) % nodes};
    // With two nodes, previous and next are the same node, so the duplicate link is replaced by a
    // single one.
    if (nodes == 2) node.layers[0] = {1 - i};
    node.values.assign(dim, 0.5f);
    node.values[0] = static_cast<float>(i);
    if (dim > 1) node.values[1] = static_cast<float>(i * i % 7);
    c.nodes.push_back(std::move(node));
  }
  return c;
}

// Eight bytes at a time from tables made at compile time (slicing by eight), and without
// coverage counters in a fuzz build: the store's fuzz targets reseal every input with this,
// and bit by bit, with a counter on every comparison, it was most of their run. Its own
// edges tell the fuzzer nothing about the reader it drives.
#if defined(__clang__)
#define TAVOLK_UNCOUNTED __attribute__((no_sanitize("coverage")))
#else
#define TAVOLK_UNCOUNTED
#endif
// Reflected CRC-32. `preset` is the starting register value and the result is inverted at the end;
// a preset of 0xFFFFFFFF gives the common CRC-32, 0xCBF43926 for the text "123456789".
TAVOLK_UNCOUNTED std::uint32_t test_crc32(std::span<const std::uint8_t> bytes,
                                          std::uint32_t preset) {
  static constexpr auto kTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i;
      // Table 0 holds the effect of a single byte, low bit first. Entry 128 shifts down to 1 in
      // seven steps, and the eighth turns it into 0xEDB88320.
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
      tables[0][i] = crc;
    }
    for (std::size_t t = 1; t < 8; ++t)
      for (std::uint32_t i = 0; i < 256; ++i)
        tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    return tables;
  }();
  std::uint32_t crc = preset;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) {
    // The running value only mixes with the first four bytes. Assembling them by shifts makes the
    // result independent of the host's byte order. The first byte has seven after it and uses
    // table 7, the last uses table 0.
    const std::uint32_t low = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                     std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
          kTables[0][p[7]];
  }
  // Handles the up to seven bytes left over: 20 bytes take two blocks and four of these steps.
  for (; left > 0; ++p, --left) crc = kTables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_u8(Bytes& out, std::uint8_t value) {
  out.push_back(value);
}
void put_u16(Bytes& out, std::uint16_t value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Low byte first on any host: 513 becomes 01 02 00 00.
void put_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_f32(Bytes& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  put_u32(out, bits);
}
// A 32-bit byte count and then the text, with no terminator: "n0" becomes 02 00 00 00 6E 30.
void put_string(Bytes& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
// Never grows the buffer: the four bytes at `offset` must already exist.
void store_u32(Bytes& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}
void store_u64(Bytes& out, std::size_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The version decides where the vectors go: before all node records from version 2 on, after them
// in version 1.
Bytes write_collection_record(const VectorCollectionSpec& c, std::uint32_t version) {
  Bytes out = collection_header_fields(c, version >= 2);
  auto vectors = [&] {
    // Version 1 has no encoding byte in its header, so it gets floats whatever `c.encoding` says.
    // In the int8 form all scales come first, then all codes.
    if (version >= 2 && c.encoding == 1) {
      for (const auto& node : c.nodes) put_f32(out, node.scale);
      for (const auto& node : c.nodes) {
        for (std::int8_t code : node.codes) put_u8(out, static_cast<std::uint8_t>(code));
      }
    } else {
      for (const auto& node : c.nodes) {
        for (float value : node.values) put_f32(out, value);
      }
    }
  };
  if (version >= 2) vectors();
  for (const auto& node : c.nodes) append(out, node_record(node));
  if (version < 2) vectors();
  return out;
}

Bytes write_vector_snapshot(const VectorSnapshotSpec& spec) {
  Bytes out{'T', 'V', 'E', 'C'};
  put_u32(out, spec.version);
  if (spec.version >= 2) {
    out.insert(out.end(), spec.identity.begin(), spec.identity.end());
    put_u64(out, spec.sequence);
  }
  put_u32(out, static_cast<std::uint32_t>(spec.collections.size()));
  for (const auto& c : spec.collections) append(out, write_collection_record(c, spec.version));
  // Reserves the last four bytes, which reseal_snapshot overwrites with the checksum of everything
  // before them.
  put_u32(out, 0);
  reseal_snapshot(out);
  return out;
}

void reseal_snapshot(Bytes& image) {
  // The image must have at least four bytes, or this subtraction wraps.
  std::size_t body = image.size() - 4;
  store_u32(image, body, test_crc32({image.data(), body}));
}

// Folds the leaves pairwise into one value. The tree is an array with the root at 1 and the
// children of k at 2k and 2k+1. Leaves are padded with zeros to a power of two: three leaves sit
// at 4 to 6 and slot 7 stays 0. A single leaf is its own root, and no leaves give 0.
std::uint32_t test_tree_root(std::span<const std::uint32_t> leaves) {
  std::size_t width = 1;
  while (width < leaves.size()) width *= 2;
  std::vector<std::uint32_t> tree(2 * width, 0);
  std::copy(leaves.begin(), leaves.end(), tree.begin() + static_cast<std::ptrdiff_t>(width));
  // Runs from the highest index down so that both children are final before their parent is
  // computed.
  for (std::size_t k = width - 1; k >= 1; --k) {
    Bytes pair;
    put_u32(pair, tree[2 * k]);
    put_u32(pair, tree[2 * k + 1]);
    tree[k] = test_crc32(pair, 0x4FE34515);
  }
  return tree[1];
}

void reseal_page(Bytes& image, std::size_t page) {
  std::size_t start = page * kPage;
  store_u32(image, start + 4092, test_crc32({image.data() + start, 4092}));
}

// Uses the checksums stored in the pages without recomputing them, so reseal_page must run first
// on any changed page.
void reseal_root(Bytes& image) {
  // The root follows the last page: an image of 12292 bytes has three pages and its root at 12288.
  std::size_t pages = (image.size() - 4) / kPage;
  std::vector<std::uint32_t> leaves;
  for (std::size_t i = 0; i < pages; ++i) leaves.push_back(read_u32(image, i * kPage + 4092));
  store_u32(image, pages * kPage, test_tree_root(leaves));
}

// Page 0 is the file header. After it, each collection header and each node starts on a page of
// its own, followed by the free pages and the 4-byte root. The version written is 3 whatever
// `spec.version` says.
Bytes write_paged_snapshot(const VectorSnapshotSpec& spec) {
  std::vector<Bytes> pages;
  auto add_object = [&](std::uint8_t kind, std::uint64_t collection, std::uint32_t item,
                        const Bytes& object) {
    // Rounds up: 4061 bytes need two pages, the second holding one byte. An empty object still
    // gets a page.
    std::size_t count = std::max<std::size_t>(1, (object.size() + kPayload - 1) / kPayload);
    for (std::size_t index = 0; index < count; ++index) {
      std::size_t begin = index * kPayload;
      std::size_t length = std::min(kPayload, object.size() - begin);
      Bytes page;
      put_u8(page, kind);
      page.insert(page.end(), 3, 0);
      put_u64(page, collection);
      put_u32(page, item);
      put_u32(page, static_cast<std::uint32_t>(index));
      put_u32(page, static_cast<std::uint32_t>(length));
      put_u32(page, static_cast<std::uint32_t>(count));
      put_u32(page, 0);
      page.insert(page.end(), object.begin() + static_cast<std::ptrdiff_t>(begin),
                  object.begin() + static_cast<std::ptrdiff_t>(begin + length));
      // Pads to a full page, which also makes room for the checksum written at the end.
      page.resize(kPage, 0);
      pages.push_back(std::move(page));
    }
  };
  for (std::size_t c = 0; c < spec.collections.size(); ++c) {
    const auto& collection = spec.collections[c];
    // Kind 1 marks a collection header and kind 2 a node. Collections are numbered from 1.
    add_object(1, c + 1, 0, collection_header_fields(collection, true));
    for (std::size_t i = 0; i < collection.nodes.size(); ++i) {
      const auto& node = collection.nodes[i];
      Bytes object;
      if (collection.encoding == 1) {
        put_f32(object, node.scale);
        for (std::int8_t code : node.codes) put_u8(object, static_cast<std::uint8_t>(code));
      } else {
        for (float value : node.values) put_f32(object, value);
      }
      append(object, node_record(node));
      add_object(2, c + 1, static_cast<std::uint32_t>(i), object);
    }
  }
  // Free pages are zero except for the checksum that the resealing loop below gives them too.
  for (std::size_t f = 0; f < spec.free_pages; ++f) pages.emplace_back(kPage, 0);

  std::size_t page_count = pages.size() + 1;
  Bytes header{'T', 'V', 'E', 'C'};
  put_u32(header, 3);
  header.insert(header.end(), spec.identity.begin(), spec.identity.end());
  put_u64(header, spec.sequence);
  put_u64(header, page_count);
  // One above the highest collection number used in this image.
  put_u64(header, spec.collections.size() + 1);
  header.resize(kPage, 0);

  Bytes image = std::move(header);
  for (const auto& page : pages) append(image, page);
  image.resize(page_count * kPage + 4, 0);
  // Page checksums must be in place before reseal_root reads them as leaves.
  for (std::size_t i = 0; i < page_count; ++i) reseal_page(image, i);
  reseal_root(image);
  return image;
}

// 6 + 2 + 16 = 24 bytes, the offset at which reseal_wal_frames expects the first frame.
Bytes wal_header(const std::array<std::uint8_t, 16>& identity) {
  Bytes out{'T', 'V', 'W', 'A', 'L', 0};
  put_u16(out, 1);
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

// The length has a checksum of its own, separate from the payload's. A 10-byte payload makes a
// frame of 8 + 4 + 10 + 4 = 26 bytes.
Bytes wal_frame_from_payload(const Bytes& payload) {
  Bytes length;
  put_u64(length, payload.size());
  Bytes out = length;
  put_u32(out, test_crc32(length));
  append(out, payload);
  put_u32(out, test_crc32(payload));
  return out;
}

// Finds each frame through the length stored in the one before, so an altered length also changes
// where later frames are looked for.
void reseal_wal_frames(Bytes& log) {
  constexpr std::size_t kHeader = 24, kFrameHead = 12;
  std::size_t offset = kHeader;
  // The first test keeps the subtraction from wrapping when the log is shorter than its header.
  while (log.size() >= offset && log.size() - offset >= kFrameHead) {
    const std::uint64_t length = read_u64(log, offset);
    store_u32(log, offset + 8, test_crc32({log.data() + offset, 8}));
    const std::size_t payload = offset + kFrameHead;
    // `length` is compared with the remaining bytes before being subtracted, so a huge value can't
    // wrap. The length checksum has been renewed by then, even for a frame cut short.
    if (length > log.size() - payload || log.size() - payload - length < 4) break;  // unfinished
    const auto bytes = static_cast<std::size_t>(length);
    store_u32(log, payload + bytes, test_crc32({log.data() + payload, bytes}));
    offset = payload + bytes + 4;
  }
}

// Describes the step from `before` to `after` as the 4096-byte blocks that differ, each with its
// offset and size. `before` needs at least four bytes.
Bytes wal_frame(std::uint64_t sequence, const Bytes& before, const Bytes& after) {
  Bytes payload;
  put_u64(payload, sequence);
  put_u64(payload, after.size());
  // Both snapshot writers end with their checksum or root, so this ties the frame to the image it
  // starts from.
  put_u32(payload, read_u32(before, before.size() - 4));
  for (std::size_t offset = 0; offset < after.size(); offset += kPage) {
    std::size_t n = std::min(kPage, after.size() - offset);
    // A block reaching past the end of `before` counts as changed, and testing that first keeps
    // std::equal within bounds. Going from 8196 to 12292 bytes always writes the blocks at 8192
    // and 12288, the latter only 4 bytes long.
    bool same = offset + n <= before.size() &&
                std::equal(after.begin() + static_cast<std::ptrdiff_t>(offset),
                           after.begin() + static_cast<std::ptrdiff_t>(offset + n),
                           before.begin() + static_cast<std::ptrdiff_t>(offset));
    if (same) continue;
    put_u64(payload, offset);
    put_u32(payload, static_cast<std::uint32_t>(n));
    payload.insert(payload.end(), after.begin() + static_cast<std::ptrdiff_t>(offset),
                   after.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  return wal_frame_from_payload(payload);
}

}  // namespace tavolk::testing
