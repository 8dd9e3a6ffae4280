/*
 * Tests the snapshot decoder by writing images from specs, damaging them and comparing the outcome
 * text with the expected one. Damage comes in two kinds: left alone, it shows what the magic,
 * version and checksum tests catch; resealed with a fresh checksum, it gets through to the checks
 * on the records. Other cases change the spec before it is written, so the image is sealed
 * correctly but describes a bad collection. Many expected texts are exact, which also fixes which
 * check reports first when several would fail.
 */
#include "tavolk/vector_store/storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

using namespace tavolk::testing;
using testing::decode_ok;
using testing::decode_outcome;

VectorSnapshotSpec two_collections(std::uint32_t version) {
  VectorSnapshotSpec spec;
  spec.version = version;
  spec.sequence = 7;
  // Added as docs before a, the reverse of name order, so a decoder that kept file order would
  // fail the check on the first map key.
  spec.collections.push_back(ring_collection("docs", 5, 3));
  spec.collections.push_back(ring_collection("a", 2, 3));
  spec.collections[0].nodes[1].metadata = R"({"k": [1, 2.5, "x"]})";
  spec.collections[0].nodes[2].deleted = true;
  return spec;
}

TEST(DecodeSnapshot, SmallestFilesAndBothFormats) {
  // Format 1 at its smallest: 4 bytes of magic, 4 of version, 4 of collection count and 4 of
  // checksum. The last four are placeholders until the reseal fills them in.
  Bytes empty1{'T', 'V', 'E', 'C', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  reseal_snapshot(empty1);
  ASSERT_EQ(empty1.size(), 16u);
  EXPECT_TRUE(decode_ok(empty1).empty());
  VectorSnapshotSpec spec;
  // Format 2 puts a 16-byte identity and an 8-byte sequence before the count, so the empty file
  // grows from 16 to 40 bytes.
  EXPECT_EQ(write_vector_snapshot(spec).size(), 40u);
  EXPECT_TRUE(decode_ok(write_vector_snapshot(spec)).empty());

  for (std::uint32_t version : {1u, 2u}) {
    CollectionMap collections = decode_ok(write_vector_snapshot(two_collections(version)));
    ASSERT_EQ(collections.size(), 2u);
    EXPECT_EQ(collections.begin()->first, "a");  // byte-wise name order
    const Collection& docs = collections.at("docs");
    EXPECT_EQ(docs.node_count(), 5u);
    // Node 2 is deleted: it still takes up a slot in node_count but not in live_count.
    EXPECT_EQ(docs.live_count(), 4u);
    EXPECT_EQ(docs.dim(), 3u);
    EXPECT_EQ(docs.id(4), "n4");
    ASSERT_TRUE(docs.metadata(1));
    EXPECT_EQ(docs.metadata(1)->find("k")->as_array().size(), 3u);
    // A node written without metadata yields nothing, which is distinct from node 1's parsed
    // object.
    EXPECT_FALSE(docs.metadata(0));
    std::vector<float> v;
    docs.vectors().vector_of(3, v);
    EXPECT_EQ(v, (std::vector<float>{3.0f, 2.0f, 0.5f}));
    EXPECT_EQ(docs.graph().links(0, 0).size(), 2u);
  }
}

TEST(DecodeSnapshot, FileLevelFailures) {
  Bytes valid = write_vector_snapshot(two_collections(2));
  // Works on a fresh copy each time, so the changes do not pile up. The checksum stays stale
  // unless the change itself reseals the copy.
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes copy = valid;
    change(copy);
    return copy;
  };
  // The version is judged before the checksum; otherwise this image would be reported as a
  // checksum mismatch.
  Bytes version4 = with([](Bytes& b) { b[4] = 4; });  // checksum now wrong as well
  // Version 3 selects the paged layout, whose own header check fails on these format 2 bytes
  // before any checksum is compared.
  Bytes version3 = with([](Bytes& b) { b[4] = 3; });
  const std::pair<Bytes, std::string> cases[] = {
      {{'T', 'V', 'E'}, "corrupt database file: not a Tavolk Vector file"},
      {with([](Bytes& b) { b[0] = 'X'; }), "corrupt database file: not a Tavolk Vector file"},
      {Bytes(valid.begin(), valid.begin() + 15), "corrupt database file: file is truncated"},
      {version4, "unsupported file format version 4"},
      {with([](Bytes& b) { store_u32(b, 4, 0); }), "unsupported file format version 0"},
      {version3, "corrupt database file: paged snapshot: invalid page count"},
      {with([](Bytes& b) { b.back() ^= 1; }), "corrupt database file: checksum mismatch"},
      {with([](Bytes& b) {
         // The extra byte goes in front of the 4 checksum bytes, so once resealed it counts as
         // content left over after the last record.
         b.insert(b.end() - 4, 0);
         reseal_snapshot(b);
       }),
       "corrupt database file: unexpected trailing data"},
      {with([](Bytes& b) {
         // Byte 32 is the low byte of the collection count, after magic, version, identity and
         // sequence (4 + 4 + 16 + 8). It now announces three collections, and the reader runs out
         // of bytes looking for the third.
         b[32] += 1;
         reseal_snapshot(b);
       }),
       "corrupt database file: unexpected end of file"},
  };
  for (const auto& [image, expected] : cases) EXPECT_EQ(decode_outcome(image), expected);

  VectorSnapshotSpec duplicate;
  duplicate.collections = {ring_collection("a", 1), ring_collection("a", 1)};
  EXPECT_EQ(decode_outcome(write_vector_snapshot(duplicate)),
            "corrupt database file: duplicate collection name");
  VectorSnapshotSpec unnamed;
  unnamed.collections = {ring_collection("", 1)};
  // An empty name is accepted; names only have to be unique within the file.
  EXPECT_EQ(decode_outcome(write_vector_snapshot(unnamed)), "ok");
}

// One row of the table below: change edits a valid three-node spec before it is written, expected
// is the full outcome text, and what labels the row when it fails.
struct RecordCase {
  const char* what;
  std::function<void(VectorCollectionSpec&)> change;
  std::string expected;
};

TEST(DecodeSnapshot, RecordFailuresNameTheCollection) {
  const float inf = std::numeric_limits<float>::infinity();
  // Failures found inside a record carry the collection's name. The invalid UTF-8 rows expect the
  // text without it, since they fail while a string is being read.
  const std::string named = "corrupt database file: collection 'docs': ";
  const RecordCase cases[] = {
      {"metric 3", [](auto& c) { c.metric = 3; }, named + "unknown metric"},
      {"encoding 2", [](auto& c) { c.encoding = 2; }, named + "unknown vector encoding"},
      {"empty with entry 0",
       [](auto& c) {
         c.nodes.clear();
         c.entry_point = 0;
       },
       named + "entry point out of range"},
      {"empty without entry",
       [](auto& c) {
         c.nodes.clear();
         // 0xFFFFFFFF means that there is no entry point. It is right for an empty graph and
         // refused as soon as there are nodes.
         c.entry_point = 0xFFFFFFFF;
       },
       "ok"},
      {"entry 3 of 3", [](auto& c) { c.entry_point = 3; }, named + "entry point out of range"},
      {"nodes without entry", [](auto& c) { c.entry_point = 0xFFFFFFFF; },
       named + "invalid graph header"},
      {"max level 17", [](auto& c) { c.max_level = 17; }, named + "invalid graph header"},
      {"deleted 2", [](auto& c) { c.nodes[1].deleted = true; }, "ok"},
      {"level count 0", [](auto& c) { c.nodes[1].layers.clear(); }, named + "invalid node level"},
      {"level count above max", [](auto& c) { c.nodes[1].layers.push_back({}); },
       named + "invalid node level"},
      {"link out of range", [](auto& c) { c.nodes[1].layers[0].push_back(3); },
       named + "link out of range"},
      {"link to a missing layer",
       [](auto& c) {
         c.max_level = 1;
         // Node 0 links to node 2 on layer 1, but node 2 has only layer 0. The index is in range,
         // so only a check of the target's own layers finds this.
         c.nodes[0].layers = {{1}, {2}};
       },
       named + "link to a node missing from its layer"},
      {"entry below the top",
       [](auto& c) {
         c.max_level = 1;
         // Node 1 is now the only one on layer 1, while the entry point remains a node that has
         // just layer 0. A search has to start from the top layer.
         c.nodes[1].layers = {{0}, {}};
       },
       named + "entry point is not on the top layer"},
      {"three layers with max level 2",
       [](auto& c) {
         c.max_level = 2;
         // Layers count from 0, so max level 2 allows three of them. Here the entry point reaches
         // the top layer, and its links there may be empty.
         c.nodes[0].layers = {{1}, {1}, {}};
         c.nodes[1].layers = {{0}, {0}, {}};
       },
       "ok"},
      {"NaN component", [](auto& c) { c.nodes[2].values[1] = std::nanf(""); },
       named + "non-finite vector"},
      {"infinite component", [inf](auto& c) { c.nodes[2].values[0] = -inf; },
       named + "non-finite vector"},
      {"negative zero", [](auto& c) { c.nodes[2].values[0] = -0.0f; }, "ok"},
      {"metadata null", [](auto& c) { c.nodes[0].metadata = "null"; }, "ok"},
      {"metadata with trailing letter", [](auto& c) { c.nodes[0].metadata = "{} x"; },
       named + "invalid metadata"},
      {"metadata with trailing white space", [](auto& c) { c.nodes[0].metadata = "{}  \t\r\n"; },
       "ok"},
      {"metadata two values", [](auto& c) { c.nodes[0].metadata = "1 2"; },
       named + "invalid metadata"},
      {"metadata 127 deep",
       [](auto& c) { c.nodes[0].metadata = std::string(127, '[') + std::string(127, ']'); }, "ok"},
      {"metadata 128 deep",
       [](auto& c) { c.nodes[0].metadata = std::string(128, '[') + std::string(128, ']'); },
       named + "invalid metadata"},
      {"invalid UTF-8 id", [](auto& c) { c.nodes[0].id = "\xC0\xAF"; },
       "corrupt database file: invalid UTF-8 string"},
      {"surrogate in name", [](auto& c) { c.name = "\xED\xA0\x80"; },
       "corrupt database file: invalid UTF-8 string"},
      {"duplicate live id", [](auto& c) { c.nodes[2].id = "n0"; }, named + "duplicate id 'n0'"},
      {"m 300", [](auto& c) { c.m = 300; },
       named + "invalid argument: m must be between 2 and 256"},
      {"dim 0",
       [](auto& c) {
         c.dim = 0;
         // The values have to go along with the dimension, or the leftover floats would be read as
         // the next fields and hide the dimension error.
         for (auto& n : c.nodes) n.values.clear();
       },
       named + "invalid argument: dim must be between 1 and 65536"},
  };
  // A new spec for each row keeps one row's damage out of the next.
  for (const auto& c : cases) {
    VectorSnapshotSpec spec;
    spec.collections = {ring_collection("docs", 3)};
    c.change(spec.collections[0]);
    EXPECT_EQ(decode_outcome(write_vector_snapshot(spec)), c.expected) << c.what;
  }
}

TEST(DecodeSnapshot, Int8ScalesAndCodes) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, std::string> cases[] = {
      {0.5f, "ok"},
      {std::numeric_limits<float>::denorm_min(), "ok"},
      {0.0f, "corrupt database file: collection 'q': invalid quantization scale"},
      {-1.0f, "corrupt database file: collection 'q': invalid quantization scale"},
      {inf, "corrupt database file: collection 'q': invalid quantization scale"},
      {std::nanf(""), "corrupt database file: collection 'q': invalid quantization scale"},
  };
  for (const auto& [scale, expected] : cases) {
    VectorCollectionSpec c = ring_collection("q", 2);
    c.encoding = 1;
    // Two codes per node, matching the two dimensions of this ring. Only node 1 gets the scale
    // under test, so the check has to look beyond the first node.
    for (auto& node : c.nodes) node.codes = {2, -1};
    c.nodes[1].scale = scale;
    VectorSnapshotSpec spec;
    spec.collections = {c};
    EXPECT_EQ(decode_outcome(write_vector_snapshot(spec)), expected) << scale;
  }
}

TEST(DecodeSnapshot, FormatsAreNotInterchangeable) {
  VectorSnapshotSpec spec = two_collections(2);
  Bytes image = write_vector_snapshot(spec);
  // Only the version number changes. Format 1 expects the collection count at byte 8, where format
  // 2 stores its identity, so the records no longer line up. The exact error depends on those
  // bytes, hence the loose check.
  store_u32(image, 4, 1);
  reseal_snapshot(image);
  EXPECT_NE(decode_outcome(image), "ok");
}

// Counts far beyond the file's size must fail on the bytes that are missing, never size an
// allocation first.
TEST(DecodeSnapshot, HostileCountsFailWithoutAllocating) {
  const std::pair<std::function<void(VectorCollectionSpec&)>, std::string> cases[] = {
      {[](auto& c) {
         // Promises 65536 * 4 = 262144 bytes of floats per node while the node still holds its two
         // values.
         c.dim = 65536;
         c.nodes.resize(1);
         c.nodes[0].layers = {{}};
       },
       "unexpected end of file"},
      {[](auto& c) {
         c.encoding = 1;
         c.dim = 65536;
         c.nodes.resize(1);
         c.nodes[0].layers = {{}};
         // With int8 encoding the node owes 65536 code bytes and has none.
         c.nodes[0].codes = {};
       },
       "unexpected end of file"},
  };
  for (const auto& [change, expected] : cases) {
    VectorSnapshotSpec spec;
    spec.collections = {ring_collection("docs", 3)};
    change(spec.collections[0]);
    EXPECT_EQ(decode_outcome(write_vector_snapshot(spec)), "corrupt database file: " + expected);
  }
  // Node count 2^32 − 1 and a link count of 2^32 − 1 in a tiny file.
  VectorSnapshotSpec spec;
  spec.collections = {ring_collection("docs", 1)};
  Bytes image = write_vector_snapshot(spec);
  // Header of the record: name (4 + 4) at 36, dim 44, metric 48, encoding 49, m 50, efc 54,
  // efs 58, rng 62, N at 70.
  Bytes many = image;
  store_u32(many, 70, 0xFFFFFFFE);
  reseal_snapshot(many);
  EXPECT_EQ(decode_outcome(many), "corrupt database file: unexpected end of file");
  Bytes links = image;
  // Node record after 8 bytes of vector at 82: id (4 + 2), deleted, flag, level, count.
  std::size_t count_at = 82 + 8 + 6 + 3;
  store_u32(links, count_at, 0xFFFFFFFF);
  reseal_snapshot(links);
  EXPECT_EQ(decode_outcome(links), "corrupt database file: unexpected end of file");
}

TEST(SnapshotReader, OverflowIsCheckedBeforeTheLength) {
  Bytes bytes(8, 0);
  SnapshotReader reader(bytes);
  std::vector<float> out;
  // 2^62 floats of 4 bytes need 2^64 bytes, which wraps to 0 in 64 bits. Without the overflow
  // check the read would seem to fit into 8 bytes.
  auto result = reader.f32s(4611686018427387904ULL, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "corrupt database file: overflow");
  // A refused read consumes nothing.
  EXPECT_EQ(reader.position(), 0u);
  // One float fewer needs 2^64 - 4 bytes. That fits in 64 bits, so the plain length check refuses
  // it instead.
  auto fits = reader.f32s(4611686018427387903ULL, out);
  ASSERT_FALSE(fits);
  EXPECT_EQ(fits.error().display(), "corrupt database file: unexpected end of file");
}

// Every single-byte change of a valid file is refused or decodes; none crashes, and the
// checksum catches every change that the records would not.
TEST(DecodeSnapshot, EveryByteFlipIsCaughtByTheChecksum) {
  Bytes valid = write_vector_snapshot(two_collections(2));
  for (std::size_t i = 0; i < valid.size(); ++i) {
    Bytes copy = valid;
    // XOR with a non-zero value changes the byte whatever it held. In byte 4, for example, version
    // 2 becomes 0x58, which is 88.
    copy[i] ^= 0x5A;
    std::string outcome = decode_outcome(copy);
    if (i < 4) {
      EXPECT_EQ(outcome, "corrupt database file: not a Tavolk Vector file") << i;
    } else if (i >= 4 && i < 8) {
      EXPECT_TRUE(outcome.starts_with("unsupported file format version") ||
                  outcome.starts_with("corrupt database file: paged snapshot"))
          << i << outcome;
    } else {
      // This covers the last four bytes too: there the content is intact and the stored checksum
      // is the part that is wrong.
      EXPECT_EQ(outcome, "corrupt database file: checksum mismatch") << i;
    }
  }
}

// With the checksum recomputed after each change, the record checks alone must refuse or
// accept: a table of mutations over a valid file, none of which may crash or hang.
TEST(DecodeSnapshot, ResealedMutationsNeverCrash) {
  Bytes valid = write_vector_snapshot(two_collections(2));
  // Starts after magic and version, so the image stays format 2, and ends before the checksum,
  // which the reseal would overwrite anyway.
  for (std::size_t i = 8; i + 4 < valid.size(); ++i) {
    // Covers zero, one, both sides of the top bit and all bits set. Some of these mutations still
    // decode, so the outcome is not compared.
    for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      Bytes copy = valid;
      copy[i] = value;
      reseal_snapshot(copy);
      (void)vector_decode_snapshot(copy);
    }
  }
  // 16 bytes is the smallest length that is not simply refused as truncated. The reseal writes
  // over the last four bytes left, so a cut image loses those as well as its tail.
  for (std::size_t cut = 16; cut < valid.size(); ++cut) {
    Bytes copy(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
    reseal_snapshot(copy);
    EXPECT_NE(decode_outcome(copy), "ok") << cut;
  }
}

}  // namespace
}  // namespace tavolk::vector_store
