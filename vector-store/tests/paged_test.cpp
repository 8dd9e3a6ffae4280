/*
 * Checks the paged snapshot format, version 3, by writing images from specs and decoding them
 * again. Valid images must give the same collections as the flat format, and damaged ones must
 * fail with the message of one particular check. An image is a run of 4096-byte pages followed by
 * four bytes, and its checksums form two levels: one per page and a root over those. Most damage
 * is therefore resealed from the page up to the root, so that decoding gets past the checksums to
 * the check under test.
 */
#include "tavolk/vector_store/paged.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tavolk/vector_store/collection.hpp"
#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

using namespace tavolk::testing;
using testing::decode_ok;
using testing::decode_outcome;

constexpr std::size_t kPage = 4096;

VectorSnapshotSpec ring_spec(std::uint32_t nodes) {
  VectorSnapshotSpec spec;
  spec.version = 3;
  spec.sequence = 9;
  spec.collections = {ring_collection("docs", nodes)};
  return spec;
}

// Changes one page, then recomputes its checksum and the root.
void change_page(Bytes& image, std::size_t page, const std::function<void(std::uint8_t*)>& change) {
  // Without both reseals, decoding would stop at a checksum mismatch and never reach the check a
  // case is about.
  change(image.data() + page * kPage);
  reseal_page(image, page);
  reseal_root(image);
}

TEST(PagedSnapshot, SmallestValidImage) {
  Bytes image = write_paged_snapshot(VectorSnapshotSpec{3});
  // One header page and the four trailing bytes: 4096 + 4.
  ASSERT_EQ(image.size(), 4100u);
  EXPECT_TRUE(decode_ok(image).empty());
  auto state = vector_read_paged(image);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->page_count, 1u);
  EXPECT_EQ(state->sequence, 0u);
}

TEST(PagedSnapshot, RoundTripWithFormat2) {
  VectorSnapshotSpec spec;
  spec.sequence = 4;
  spec.collections = {ring_collection("b", 7, 3), ring_collection("a", 2)};
  // The text is 9003 bytes long and a page carries at most 4060 bytes of payload, so two pages
  // (8120) are too few.
  spec.collections[0].nodes[3].metadata = "[" + std::string(9000, ' ') + "1]";  // three chunks
  spec.collections[0].nodes[5].deleted = true;
  VectorCollectionSpec quantized = ring_collection("q", 4, 5);
  quantized.encoding = 1;
  for (std::size_t i = 0; i < quantized.nodes.size(); ++i) {
    // Five codes match the dimension of 5. The last code and the scale differ from node to node,
    // so nodes that changed places would show.
    quantized.nodes[i].codes = {1, -2, 3, -4, static_cast<std::int8_t>(i)};
    quantized.nodes[i].scale = 0.25f * static_cast<float>(i + 1);
  }
  spec.collections.push_back(quantized);
  spec.free_pages = 2;
  // The flat image is written before the version is set to 3. Both images thus come from the same
  // spec, and differences can only come from the format.
  CollectionMap flat = decode_ok(write_vector_snapshot(spec));
  spec.version = 3;
  CollectionMap paged = decode_ok(write_paged_snapshot(spec));
  ASSERT_EQ(flat.size(), 3u);
  ASSERT_EQ(paged.size(), 3u);
  for (const auto& [name, collection] : flat) {
    const Collection& other = paged.at(name);
    ASSERT_EQ(other.node_count(), collection.node_count()) << name;
    EXPECT_EQ(other.vectors().values, collection.vectors().values);
    EXPECT_EQ(other.vectors().codes, collection.vectors().codes);
    EXPECT_EQ(other.vectors().scales, collection.vectors().scales);
    for (std::uint32_t i = 0; i < collection.node_count(); ++i) {
      EXPECT_EQ(other.id(i), collection.id(i));
      EXPECT_EQ(other.deleted(i), collection.deleted(i));
      EXPECT_EQ(other.metadata(i), collection.metadata(i));
      // The links are copied into vectors so that their contents and order are compared.
      EXPECT_EQ(std::vector<std::uint32_t>(other.graph().links(i, 0).begin(),
                                           other.graph().links(i, 0).end()),
                std::vector<std::uint32_t>(collection.graph().links(i, 0).begin(),
                                           collection.graph().links(i, 0).end()));
    }
    EXPECT_EQ(vector_collection_stats(other).metadata_bytes,
              vector_collection_stats(collection).metadata_bytes);
  }
}

TEST(PagedSnapshot, TreeOfThreePagesHasFourLeaves) {
  std::vector<std::uint32_t> leaves{0x11111111, 0x22222222, 0x33333333};
  std::vector<std::uint32_t> tree = directory_root_checksum(leaves);
  // The tree is stored as a heap: the root at index 1, the children of i at 2i and 2i + 1, and the
  // leaves from index 4. Three leaves are padded with a zero to four, which gives 8 slots.
  ASSERT_EQ(tree.size(), 8u);
  EXPECT_EQ(tree[4], 0x11111111u);
  EXPECT_EQ(tree[7], 0u);
  EXPECT_EQ(tree[2], tree_hash(0x11111111, 0x22222222));
  EXPECT_EQ(tree[3], tree_hash(0x33333333, 0));
  EXPECT_EQ(tree[1], test_tree_root(leaves));
  // One page: the root is its checksum.
  std::vector<std::uint32_t> one{0xABCDEF01};
  EXPECT_EQ(directory_root_checksum(one)[1], 0xABCDEF01u);
}

// The image is a function, so each case builds and damages its own copy when its turn comes.
// `expected` is the whole outcome text, either the error message or "ok".
struct PagedCase {
  const char* what;
  std::function<Bytes()> image;
  std::string expected;
};

TEST(PagedSnapshot, Failures) {
  const std::string p = "corrupt database file: paged snapshot: ";
  // ring_spec(3): page 0 header, page 1 collection header object, pages 2 to 4 node objects.
  auto ring = [](std::uint32_t nodes, std::size_t free_pages = 0) {
    VectorSnapshotSpec spec = ring_spec(nodes);
    spec.free_pages = free_pages;
    return write_paged_snapshot(spec);
  };
  // Offset of N inside the header object "docs": name (4 + 4), dim, metric, encoding, 20.
  constexpr std::size_t kNAt = kChunkHeader + 8 + 4 + 1 + 1 + 20;
  const PagedCase cases[] = {
      {"4099 bytes",
       [&] {
         // ring(0) takes two pages, 8196 bytes. Cut to 4099, it is one byte short of the smallest
         // valid image.
         Bytes b = ring(0);
         b.resize(4099);
         return b;
       },
       p + "invalid page count"},
      {"8200 bytes",
       [&] {
         Bytes b = ring(0);
         // Four bytes more than two pages and the trailer, so the length does not divide into
         // whole pages.
         b.resize(8200);
         return b;
       },
       p + "invalid page count"},
      {"flipped byte in a free page",
       [&] {
         // With one node and one free page, page 3 is the free one. It is not resealed, which
         // shows that free pages are covered by checksums too.
         Bytes b = ring(1, 1);
         b[3 * kPage + 7] ^= 1;
         return b;
       },
       p + "page checksum mismatch"},
      {"non-zero free page",
       [&] {
         Bytes b = ring(1, 1);
         // Here the checksums match, so it is the rule that a free page holds only zeros that
         // rejects the image.
         change_page(b, 3, [](std::uint8_t* pg) { pg[100] = 1; });
         return b;
       },
       p + "invalid free page"},
      {"payload 4061",
       [&] {
         Bytes b = ring(1);
         // Bytes 20 and 21 hold the payload length, low byte first: 0x0FDD is 4061. The most that
         // fits is 4096 - 32 - 4 = 4060, after the chunk header and the page checksum.
         change_page(b, 2, [](std::uint8_t* pg) {
           pg[20] = 0xDD;
           pg[21] = 0x0F;
         });
         return b;
       },
       p + "invalid directory entry"},
      {"payload 0",
       [&] {
         Bytes b = ring(1);
         change_page(b, 2, [](std::uint8_t* pg) { pg[20] = 0; });
         return b;
       },
       p + "invalid directory entry"},
      {"kind 3",
       [&] {
         Bytes b = ring(1);
         change_page(b, 2, [](std::uint8_t* pg) { pg[0] = 3; });
         return b;
       },
       p + "invalid directory entry"},
      {"short first chunk",
       [&] {
         VectorSnapshotSpec spec = ring_spec(1);
         spec.collections[0].nodes[0].metadata = "\"" + std::string(5000, 'x') + "\"";
         Bytes b = write_paged_snapshot(spec);
         // The length becomes 0x0FA0, 4000, though the object continues in another chunk and this
         // one must be full. The bytes no longer covered are cleared so that they are not the
         // reason for the failure.
         change_page(b, 2, [](std::uint8_t* pg) {
           pg[20] = 0xA0;
           pg[21] = 0x0F;
           std::fill(pg + 32 + 4000, pg + 4092, 0);
         });
         return b;
       },
       p + "invalid directory entry"},
      {"duplicate chunk",
       [&] {
         Bytes b = ring(1, 1);
         // The node's page is copied with its checksum, which stays valid in the new place, so
         // only the root has to be recomputed.
         std::copy_n(b.begin() + 2 * kPage, kPage, b.begin() + 3 * kPage);
         reseal_root(b);
         return b;
       },
       p + "duplicate object chunk"},
      {"page count P + 1",
       [&] {
         Bytes b = ring(1);
         // The header's own page count now says 4, while the image has 3 pages.
         change_page(b, 0, [](std::uint8_t* pg) { pg[32] += 1; });
         return b;
       },
       p + "invalid header"},
      {"reserved header byte",
       [&] {
         Bytes b = ring(1);
         change_page(b, 0, [](std::uint8_t* pg) { pg[4000] = 1; });
         return b;
       },
       p + "invalid header"},
      {"zero identity",
       [&] {
         Bytes b = ring(1);
         change_page(b, 0, [](std::uint8_t* pg) { std::fill(pg + 8, pg + 24, 0); });
         return b;
       },
       p + "zero identity"},
      {"root not updated",
       [&] {
         Bytes b = ring(1);
         // The page is resealed but the root is not, so the page check passes and the root check
         // must notice the change. change_page would reseal both.
         b[2 * kPage + 33] ^= 1;
         reseal_page(b, 2);
         return b;
       },
       p + "directory root checksum mismatch"},
      {"collection id out of range",
       [&] {
         Bytes b = ring(1);
         // Byte 40 of the header limits the collection IDs. At 1 it no longer admits the ID of
         // "docs"; the orphan case raises it to 5 so that ID 3 passes.
         change_page(b, 0, [](std::uint8_t* pg) { pg[40] = 1; });
         return b;
       },
       p + "collection ID out of range"},
      {"missing second chunk",
       [&] {
         VectorSnapshotSpec spec = ring_spec(1);
         spec.collections[0].nodes[0].metadata = "\"" + std::string(5000, 'x') + "\"";
         Bytes b = write_paged_snapshot(spec);
         // Cleared up to the checksum, page 3 is a valid free page, and the node on page 2 has
         // lost its second chunk.
         change_page(b, 3, [](std::uint8_t* pg) { std::fill(pg, pg + 4092, 0); });
         return b;
       },
       p + "missing object chunk"},
      {"orphan node",
       [&] {
         Bytes b = ring(1, 1);
         change_page(b, 0, [](std::uint8_t* pg) { pg[40] = 5; });
         // The free page becomes a node object of collection 3, with a single payload byte, and no
         // collection header has that ID.
         change_page(b, 3, [](std::uint8_t* pg) {
           pg[0] = 2;
           pg[4] = 3;
           pg[20] = 1;
           pg[24] = 1;
           pg[32] = 7;
         });
         return b;
       },
       p + "orphan node"},
      {"extra node",
       [&] {
         Bytes b = ring(3);
         // The count says 2 while three nodes are stored, so the last one lies beyond it.
         change_page(b, 1, [&](std::uint8_t* pg) { pg[kNAt] = 2; });
         return b;
       },
       p + "extra node"},
      {"missing node",
       [&] {
         Bytes b = ring(1);
         // A count of 2 does not exceed the two objects in the image, the header and one node, so
         // it is the search for the second node that fails.
         change_page(b, 1, [&](std::uint8_t* pg) { pg[kNAt] = 2; });
         return b;
       },
       p + "missing node"},
      {"node count above objects",
       [&] {
         Bytes b = ring(1);
         // This sets the highest byte of the count, making it 1 + 2^24. The header is refused for
         // that, before nodes are looked up.
         change_page(b, 1, [&](std::uint8_t* pg) { pg[kNAt + 3] = 1; });
         return b;
       },
       p + "invalid collection header"},
      {"dim 0",
       [&] {
         Bytes b = ring(1);
         change_page(b, 1, [](std::uint8_t* pg) { pg[kChunkHeader + 8] = 0; });
         return b;
       },
       p + "invalid collection header"},
      {"truncated vector",
       [&] {
         Bytes b = ring(1);
         // The second byte of the dimension adds 4 * 256 = 1024 components, 4096 bytes more than
         // the node's vector has.
         change_page(b, 1, [](std::uint8_t* pg) { pg[kChunkHeader + 9] = 4; });
         return b;
       },
       p + "truncated vector"},
      {"trailing node bytes",
       [&] {
         Bytes b = ring(1);
         // One byte of padding now counts as payload and is left over once the node has been read.
         change_page(b, 2, [](std::uint8_t* pg) { pg[20] += 1; });
         return b;
       },
       p + "trailing node bytes"},
      {"metric 5",
       [&] {
         Bytes b = ring(1);
         // The page layout is still sound, so the message comes without the paged prefix and names
         // the collection.
         change_page(b, 1, [](std::uint8_t* pg) { pg[kChunkHeader + 12] = 5; });
         return b;
       },
       "corrupt database file: collection 'docs': unknown metric"},
      {"duplicate name",
       [&] {
         VectorSnapshotSpec spec = ring_spec(1);
         spec.collections.push_back(ring_collection("docs", 1));
         return write_paged_snapshot(spec);
       },
       p + "duplicate or invalid collection"},
      {"256-byte name",
       [&] {
         VectorSnapshotSpec spec = ring_spec(1);
         spec.collections[0].name = std::string(256, 'n');
         return write_paged_snapshot(spec);
       },
       p + "duplicate or invalid collection"},
      {"255-byte name",
       [&] {
         VectorSnapshotSpec spec = ring_spec(1);
         // The longest name accepted, one byte below the case above, and the one image in the
         // table that must decode.
         spec.collections[0].name = std::string(255, 'n');
         return write_paged_snapshot(spec);
       },
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.image()), c.expected) << c.what;
}

// Single-byte changes with every checksum recomputed: the layout checks alone decide, and
// none may crash.
TEST(PagedSnapshot, ResealedMutationsNeverCrash) {
  // Header, collection object, three nodes and a free page make six pages, so each kind of page is
  // changed.
  VectorSnapshotSpec spec = ring_spec(3);
  spec.free_pages = 1;
  Bytes valid = write_paged_snapshot(spec);
  std::size_t pages = (valid.size() - 4) / kPage;
  for (std::size_t page = 0; page < pages; ++page) {
    for (std::size_t at :
         {0, 1, 4, 12, 16, 20, 21, 24, 28, 32, 36, 40, 44, 48, 50, 60, 70, 80, 100}) {
      for (std::uint8_t value : {0x00, 0x01, 0xFF}) {
        // Each change starts from the valid image, so changes do not add up. A value may equal the
        // byte already there, which is why the outcome is not checked.
        Bytes copy = valid;
        copy[page * kPage + at] = value;
        reseal_page(copy, page);
        reseal_root(copy);
        (void)vector_decode_snapshot(copy);
      }
    }
  }
}

}  // namespace
}  // namespace tavolk::vector_store
