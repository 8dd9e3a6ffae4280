/*
 * Reads a paged snapshot: an image of fixed-size pages followed by a four-byte root checksum.
 * vector_check_paged_head judges page 0 by itself; vector_read_paged calls it, then checks the
 * other pages, groups the chunk pages into objects and returns a PagedState that holds page
 * numbers, not object bytes. vector_decode_paged builds on that state: for each named collection
 * it gathers the header and node bytes into one format 2 record and passes it to
 * vector_decode_collection. The object helpers take chunk lengths from the pages unchecked, so
 * they rely on vector_read_paged having accepted those pages first.
 */
#include "tavolk/vector_store/paged.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace tavolk::vector_store {
namespace {

// Page 0 plus the root checksum. Smaller sizes are refused before 4 is subtracted from them, so
// the unsigned difference cannot wrap.
constexpr std::size_t kSmallestPaged = kPageSize + 4;
constexpr std::size_t kHeaderReservedStart = 48;

StoreError paged(std::string_view reason) {
  return StoreError::corrupt("paged snapshot: " + std::string(reason));
}

bool all_zero(const std::uint8_t* begin, const std::uint8_t* end) {
  return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
}

// Where one chunk lies and how many chunks its page claims for the object; the chunk's index is
// the map key it is stored under.
struct ChunkEntry {
  std::uint32_t page = 0;
  std::uint32_t count = 0;
};

// Checks one chunk page's header and filler against the page count.
bool valid_chunk_header(const std::uint8_t* page, std::uint64_t page_count) {
  std::uint8_t kind = page[0];
  if (page[1] != 0 || page[2] != 0 || page[3] != 0) return false;
  if (load_u64(page + 4) == 0) return false;
  std::uint32_t item = load_u32(page + 12);
  std::uint32_t index = load_u32(page + 16);
  std::uint32_t length = load_u32(page + 20);
  std::uint32_t count = load_u32(page + 24);
  // Item 0 is the key under which vector_decode_paged looks a collection header up, so a header
  // under another item would never be found.
  if (kind == static_cast<std::uint8_t>(ObjectKind::CollectionHeader) && item != 0) return false;
  if (count < 1 || count > page_count || index >= count) return false;
  if (length < 1 || length > kChunkPayload) return false;
  // Only the last chunk may be short: an object of kChunkPayload + 10 bytes is one full chunk and
  // one of 10. Since index is below count here, index + 1 cannot wrap.
  if (index + 1 < count && length != kChunkPayload) return false;
  if (load_u32(page + 28) != 0) return false;
  return all_zero(page + kChunkHeader + length, page + kPageChecksumOffset);
}

}  // namespace

// Both words are laid out low byte first by shifts, so the hash is the same whatever the host's
// byte order.
std::uint32_t tree_hash(std::uint32_t x, std::uint32_t y) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(x >> (8 * i));
    bytes[4 + i] = static_cast<std::uint8_t>(y >> (8 * i));
  }
  // zlib inverts the start value it is given; passing the preset inverted makes the CRC register
  // start at kTreeHashPreset itself.
  return static_cast<std::uint32_t>(crc32(kTreeHashPreset ^ 0xFFFFFFFFu, bytes, sizeof bytes));
}

// Returns the whole tree, not just the root: node k has children 2k and 2k + 1, the root is at 1
// and index 0 is unused. Five checksums give 8 leaves and 16 entries, with the checksums at 8 to
// 12 and zeros at 13 to 15.
std::vector<std::uint32_t> directory_root_checksum(std::span<const std::uint32_t> page_checksums) {
  std::size_t leaves = 1;
  while (leaves < page_checksums.size()) leaves *= 2;
  std::vector<std::uint32_t> tree(2 * leaves, 0);
  std::copy(page_checksums.begin(), page_checksums.end(), tree.begin() + leaves);
  // Runs downwards so that both children are final before their parent is hashed. With a single
  // page there is nothing to hash, and the root is that page's checksum.
  for (std::size_t k = leaves - 1; k >= 1; --k) tree[k] = tree_hash(tree[2 * k], tree[2 * k + 1]);
  return tree;
}

std::uint64_t object_size(std::span<const std::uint8_t> image,
                          std::span<const std::uint32_t> pages) {
  std::uint64_t size = 0;
  for (std::uint32_t page : pages) {
    size += load_u32(image.data() + static_cast<std::size_t>(page) * kPageSize + 20);
  }
  return size;
}

// Appends the object's bytes from `from` up to but not including `to`. With chunks of 100 and 60
// bytes, the range 90 to 120 takes the last 10 bytes of the first and the first 20 of the second.
// A range past the object's end yields fewer bytes without an error, so callers check sizes
// beforehand.
void append_object_bytes(std::span<const std::uint8_t> image, std::span<const std::uint32_t> pages,
                         std::uint64_t from, std::uint64_t to, std::vector<std::uint8_t>& out) {
  std::uint64_t start = 0;  // of the current chunk within the object
  for (std::uint32_t page : pages) {
    if (start >= to) break;
    const std::uint8_t* chunk = image.data() + static_cast<std::size_t>(page) * kPageSize;
    std::uint64_t end = start + load_u32(chunk + 20);
    if (end > from) {
      std::uint64_t lo = std::max(from, start), hi = std::min(to, end);
      out.insert(out.end(), chunk + kChunkHeader + (lo - start),
                 chunk + kChunkHeader + (hi - start));
    }
    start = end;
  }
}

// An unknown key gives an empty vector, not an error.
std::vector<std::uint8_t> assemble_object(std::span<const std::uint8_t> image,
                                          const PagedState& state, const ObjectKey& key) {
  std::vector<std::uint8_t> bytes;
  auto it = state.objects.find(key);
  if (it == state.objects.end()) return bytes;
  std::uint64_t size = object_size(image, it->second);
  bytes.reserve(static_cast<std::size_t>(size));
  append_object_bytes(image, it->second, 0, size, bytes);
  return bytes;
}

// `size` is that of the whole image, while `head` needs to hold only its first page, so a header
// can be judged before the rest is read.
StoreResult<void> vector_check_paged_head(std::span<const std::uint8_t> head, std::uint64_t size) {
  if (size < kSmallestPaged || (size - 4) % kPageSize != 0 || head.size() < kPageSize)
    return fail(paged("invalid page count"));
  const std::uint8_t* header = head.data();
  // The checksum comes before the fields, so a damaged page is reported as a mismatch and not as
  // an invalid header.
  if (crc32_of({header, kPageChecksumOffset}) != load_u32(header + kPageChecksumOffset))
    return fail(paged("page checksum mismatch"));
  if (std::memcmp(header, "TVEC", 4) != 0 || load_u32(header + 4) != 3 ||
      load_u64(header + 32) != (size - 4) / kPageSize || load_u64(header + 40) == 0 ||
      !all_zero(header + kHeaderReservedStart, header + kPageChecksumOffset)) {
    return fail(paged("invalid header"));
  }
  if (all_zero(header + 8, header + 24)) return fail(paged("zero identity"));
  return {};
}

StoreResult<PagedState> vector_read_paged(std::span<const std::uint8_t> image) {
  // Page 0 first: the header says what the rest must be.
  TAVOLK_CHECK(
      vector_check_paged_head(image.first(std::min(image.size(), kPageSize)), image.size()));
  std::uint64_t page_count = (image.size() - 4) / kPageSize;
  PagedState state;
  state.page_count = page_count;
  std::vector<std::uint32_t> checksums;
  checksums.reserve(page_count);
  checksums.push_back(load_u32(image.data() + kPageChecksumOffset));
  std::map<ObjectKey, std::map<std::uint32_t, ChunkEntry>> chunks;
  for (std::uint64_t i = 1; i < page_count; ++i) {
    const std::uint8_t* page = image.data() + i * kPageSize;
    std::uint32_t stored = load_u32(page + kPageChecksumOffset);
    if (crc32_of({page, kPageChecksumOffset}) != stored)
      return fail(paged("page checksum mismatch"));
    // Free pages count too: the tree has one leaf per page, at the page's number.
    checksums.push_back(stored);
    std::uint8_t kind = page[0];
    if (kind == 0) {
      if (!all_zero(page, page + kPageChecksumOffset)) return fail(paged("invalid free page"));
      state.free_pages.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    if (kind != 1 && kind != 2) return fail(paged("invalid directory entry"));
    if (!valid_chunk_header(page, page_count)) return fail(paged("invalid directory entry"));
    ObjectKey key{load_u64(page + 4), kind, load_u32(page + 12)};
    // The inner map sorts chunks by index, so the pages of an object may lie in the image in any
    // order.
    auto [it, inserted] = chunks[key].try_emplace(
        load_u32(page + 16), ChunkEntry{static_cast<std::uint32_t>(i), load_u32(page + 24)});
    if (!inserted) return fail(paged("duplicate object chunk"));
  }

  const std::uint8_t* header = image.data();
  std::copy_n(header + 8, 16, state.identity.begin());
  state.sequence = load_u64(header + 24);
  state.next_collection_id = load_u64(header + 40);

  state.tree = directory_root_checksum(checksums);
  if (state.tree[1] != load_u32(image.data() + page_count * kPageSize)) {
    return fail(paged("directory root checksum mismatch"));
  }

  for (auto& [key, entries] : chunks) {
    if (key.collection >= state.next_collection_id)
      return fail(paged("collection ID out of range"));
    // The first chunk's count is the measure for the others. Together with the running index
    // below, this leaves exactly the indices 0 to count - 1, in order.
    std::uint32_t count = entries.begin()->second.count;
    if (entries.size() != count) return fail(paged("missing object chunk"));
    std::vector<std::uint32_t> pages;
    pages.reserve(count);
    std::uint32_t expected = 0;
    for (const auto& [index, entry] : entries) {
      if (index != expected++ || entry.count != count) return fail(paged("missing object chunk"));
      pages.push_back(entry.page);
    }
    state.objects.emplace(key, std::move(pages));
  }

  std::set<std::uint64_t> with_header;
  for (const auto& [key, pages] : state.objects) {
    if (key.kind != static_cast<std::uint8_t>(ObjectKind::CollectionHeader)) continue;
    std::vector<std::uint8_t> object = assemble_object(image, state, key);
    SnapshotReader reader(object);
    // Only the name is read here; the remaining header fields are checked in vector_decode_paged.
    std::string name = TAVOLK_TRY(reader.string());
    if (name.empty() || name.size() > kMaxPagedName || state.names.contains(name)) {
      return fail(paged("duplicate or invalid collection"));
    }
    state.names.emplace(std::move(name), key.collection);
    with_header.insert(key.collection);
  }
  // A separate pass, since the set of collections with a header is complete only now.
  for (const auto& [key, pages] : state.objects) {
    if (!with_header.contains(key.collection)) return fail(paged("orphan node"));
  }
  return state;
}

StoreResult<PagedDecode> vector_decode_paged(std::span<const std::uint8_t> image) {
  PagedDecode decoded;
  decoded.state = TAVOLK_TRY(vector_read_paged(image));
  const PagedState& state = decoded.state;
  std::uint64_t object_count = state.objects.size();
  constexpr auto kNode = static_cast<std::uint8_t>(ObjectKind::Node);
  constexpr auto kHeaderKind = static_cast<std::uint8_t>(ObjectKind::CollectionHeader);
  // One node's pages and its size, seen in place in the image.
  struct NodeView {
    // Points into the page lists of state.objects, which must stay unchanged while the views are
    // in use.
    std::span<const std::uint32_t> pages;
    std::uint64_t size = 0;
  };
  std::vector<NodeView> nodes;
  std::vector<std::uint8_t> record;
  for (const auto& [name, id] : state.names) {
    record = assemble_object(image, state, {id, kHeaderKind, 0});
    SnapshotReader header(record);
    TAVOLK_CHECK(header.string());
    std::uint32_t dim = TAVOLK_TRY(header.u32());
    TAVOLK_CHECK(header.u8());
    std::uint8_t encoding = TAVOLK_TRY(header.u8());
    TAVOLK_CHECK(header.bytes(20));
    std::uint32_t n = TAVOLK_TRY(header.u32());
    TAVOLK_CHECK(header.bytes(8));
    // Bounding n by the number of objects keeps a false count from causing a huge reserve below.
    if (header.remaining() != 0 || dim < 1 || dim > kMaxDim || encoding > 1 || n > object_count) {
      return fail(paged("invalid collection header"));
    }
    nodes.clear();
    nodes.reserve(n);
    std::uint64_t record_size = record.size();
    for (std::uint32_t i = 0; i < n; ++i) {
      auto it = state.objects.find(ObjectKey{id, kNode, i});
      if (it == state.objects.end()) return fail(paged("missing node"));
      NodeView node{it->second, object_size(image, it->second)};
      record_size += node.size;
      nodes.push_back(node);
    }
    auto first = state.objects.lower_bound({id, kNode, 0});
    auto last = state.objects.lower_bound({id, kNode + 1, 0});
    // Items 0 to n - 1 were all found, so an equal count means that no node has a higher item
    // number.
    if (static_cast<std::uint64_t>(std::distance(first, last)) != n)
      return fail(paged("extra node"));
    // Encoding 1 stores a four-byte scale and one byte per component: for dim 768 that is 772
    // bytes, against 3072 for encoding 0.
    std::uint64_t vector_size = encoding == 0 ? std::uint64_t{dim} * 4 : std::uint64_t{dim} + 4;
    for (const NodeView& node : nodes) {
      // Without this check a short node would add too few bytes and shift the fields of the nodes
      // after it.
      if (node.size < vector_size) return fail(paged("truncated vector"));
    }
    // The format 2 record, built in one buffer straight from the pages: the vectors of all
    // nodes (int8: all scales, then all codes), then every node's remaining fields.
    record.reserve(static_cast<std::size_t>(record_size));
    if (encoding == 0) {
      for (const NodeView& node : nodes)
        append_object_bytes(image, node.pages, 0, vector_size, record);
    } else {
      for (const NodeView& node : nodes) append_object_bytes(image, node.pages, 0, 4, record);
      for (const NodeView& node : nodes)
        append_object_bytes(image, node.pages, 4, vector_size, record);
    }
    // Each node byte has now been copied exactly once, so the record ends at record_size.
    for (const NodeView& node : nodes)
      append_object_bytes(image, node.pages, vector_size, node.size, record);
    SnapshotReader reader(record);
    Collection collection = TAVOLK_TRY(vector_decode_collection(reader, 2));
    if (reader.remaining() != 0) return fail(paged("trailing node bytes"));
    decoded.collections.try_emplace(name, std::move(collection));
  }
  return decoded;
}

StoreResult<CollectionMap> vector_decode_paged_collections(std::span<const std::uint8_t> image) {
  PagedDecode decoded = TAVOLK_TRY(vector_decode_paged(image));
  // A member of a local is not moved implicitly; without std::move the collections would be
  // copied.
  return std::move(decoded.collections);
}

}  // namespace tavolk::vector_store
