/*
 * Tests the replay of a write-ahead log over a snapshot image, all in memory. Images are made for
 * consecutive sequence numbers, wal_frame turns two of them into a frame, and log_of joins frames
 * behind a 24-byte header. vector_replay_images then has to produce the exact bytes of the last
 * image reached. A log that merely ends too early is accepted up to its last complete frame,
 * whereas complete but wrong data is an error. The failure cases reseal their frames where needed,
 * so that a deeper check is the one to answer.
 */
#include "tavolk/vector_store/wal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

using namespace tavolk::testing;

// Format 2 (or 3) image of the store at `sequence`: collection "c" with sequence + 1 nodes.
Bytes image_at(std::uint64_t sequence, std::uint32_t version = 2) {
  VectorSnapshotSpec spec;
  spec.version = version;
  spec.sequence = sequence;
  // One node more per sequence makes successive images differ in length as well as content, so the
  // frames between them have to resize the image.
  spec.collections = {ring_collection("c", static_cast<std::uint32_t>(sequence + 1))};
  return version == 3 ? write_paged_snapshot(spec) : write_vector_snapshot(spec);
}

// The identity that a spec has by default. image_at leaves it alone, so logs made with it belong
// to those snapshots.
const std::array<std::uint8_t, 16> kIdentity = VectorSnapshotSpec{}.identity;

// Joins the frames as given, without looking at their sequence numbers, which lets tests build
// logs with gaps and repeats.
Bytes log_of(const std::vector<Bytes>& frames, std::array<std::uint8_t, 16> identity = kIdentity) {
  Bytes log = wal_header(identity);
  for (const auto& frame : frames) log.insert(log.end(), frame.begin(), frame.end());
  return log;
}

std::string replay_outcome(const Bytes& snapshot, const Bytes& log) {
  auto replay = vector_replay_images(snapshot, std::span<const std::uint8_t>(log));
  return replay ? "ok" : replay.error().display();
}

TEST(WalReplay, AbsentEmptyAndInterruptedHeadersLeaveTheSnapshot) {
  Bytes snapshot = image_at(5);
  Bytes header = wal_header(kIdentity);
  // No log at all, an empty log, and a header cut off after 10 of its 24 bytes.
  for (const auto& log : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}},
                          std::optional<Bytes>{Bytes(header.begin(), header.begin() + 10)}}) {
    auto replay = vector_replay_images(
        snapshot, log ? std::optional<std::span<const std::uint8_t>>(*log) : std::nullopt);
    ASSERT_TRUE(replay) << replay.error().display();
    EXPECT_EQ(replay->image, snapshot);
    EXPECT_EQ(replay->frames_applied, 0u);
    // None of the log is worth keeping here, not even the partial header. A complete header
    // without frames gives 24 further down.
    EXPECT_EQ(replay->valid_prefix, 0u);
    EXPECT_EQ(replay->snapshot_sequence, 5u);
  }
  auto only_header = vector_replay_images(snapshot, std::span<const std::uint8_t>(header));
  ASSERT_TRUE(only_header);
  EXPECT_EQ(only_header->image, snapshot);
  EXPECT_EQ(only_header->valid_prefix, 24u);
}

TEST(WalReplay, SkipsFramesInTheSnapshotAndAppliesTheRest) {
  for (std::uint32_t version : {2u, 3u}) {
    std::vector<Bytes> images;
    for (std::uint64_t s = 0; s <= 7; ++s) images.push_back(image_at(s, version));
    std::vector<Bytes> frames;
    // frames[0] leads from image 2 to image 3 and frames[4] from image 6 to image 7, so frames[i]
    // carries sequence i + 3.
    for (std::uint64_t s = 3; s <= 7; ++s) frames.push_back(wal_frame(s, images[s - 1], images[s]));
    Bytes log = log_of(frames);
    auto replay = vector_replay_images(images[5], std::span<const std::uint8_t>(log));
    ASSERT_TRUE(replay) << replay.error().display();
    EXPECT_EQ(replay->image, images[7]);
    // Over snapshot 5 the frames for 3, 4 and 5 are skipped and those for 6 and 7 applied. The
    // skipped ones still count towards the valid prefix.
    EXPECT_EQ(replay->frames_applied, 2u);
    EXPECT_EQ(replay->valid_prefix, log.size());
    EXPECT_EQ(replay->snapshot_sequence, 5u);
    EXPECT_EQ(replay->snapshot_version, version);

    // A frame whose last byte never reached the file is ignored; the ones before apply.
    Bytes torn(log.begin(), log.end() - 1);
    replay = vector_replay_images(images[5], std::span<const std::uint8_t>(torn));
    ASSERT_TRUE(replay) << replay.error().display();
    EXPECT_EQ(replay->image, images[6]);
    EXPECT_EQ(replay->frames_applied, 1u);
    // So is a frame header of which only a few bytes were written.
    Bytes short_head = log_of({frames[0], frames[1], frames[2], frames[3]});
    // Seven bytes do not even complete the 8-byte length that opens a frame.
    short_head.insert(short_head.end(), frames[4].begin(), frames[4].begin() + 7);
    replay = vector_replay_images(images[5], std::span<const std::uint8_t>(short_head));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->image, images[6]);

    // Sequences 3, 4 and 6: the log itself has to be unbroken, although the missing 5 is already
    // in the snapshot.
    EXPECT_EQ(replay_outcome(images[5], log_of({frames[0], frames[1], frames[3]})),
              "corrupt database file: WAL sequence gap");
    // Starts at 7 while the snapshot ends at 5, so 6 is missing.
    EXPECT_EQ(replay_outcome(images[5], log_of({frames[4]})),
              "corrupt database file: WAL sequence gap");
    // A repeated sequence 6 breaks the order just like a skipped one.
    EXPECT_EQ(replay_outcome(images[5], log_of({frames[3], frames[3]})),
              "corrupt database file: WAL sequence gap");
    // Made for image 4, applied over image 5.
    EXPECT_EQ(replay_outcome(images[5], log_of({wal_frame(6, images[4], images[6])})),
              "corrupt database file: WAL base checksum mismatch");
  }
}

// Builds a frame's content by hand: 20 bytes of sequence, new image length and base checksum, then
// per patch an offset, a size and the data. Nothing is validated, so tests can state lengths and
// offsets that wal_frame would not produce.
Bytes payload(std::uint64_t sequence, std::uint64_t length, std::uint32_t base,
              const std::vector<std::pair<std::uint64_t, Bytes>>& patches) {
  Bytes out;
  put_u64(out, sequence);
  put_u64(out, length);
  put_u32(out, base);
  for (const auto& [offset, data] : patches) {
    put_u64(out, offset);
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Reads the last four bytes of an image as a little-endian number, starting with the highest byte.
// The handmade payloads use it as their base checksum, so they pass that check and reach the later
// ones.
std::uint32_t tail_of(const Bytes& image) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | image[image.size() - 4 + static_cast<std::size_t>(i)];
  return v;
}

TEST(WalReplay, Failures) {
  Bytes base = image_at(1, 3);  // a paged image: 3 pages
  Bytes next = image_at(2, 3);
  std::uint32_t crc = tail_of(base);
  const std::string c = "corrupt database file: ";
  Bytes altered = log_of({wal_frame(2, base, next)});
  // Skips the 24-byte log header and the frame's 12 bytes of length and length checksum, landing
  // on byte 5 of the payload.
  altered[24 + 12 + 5] ^= 1;
  Bytes bad_length = log_of({wal_frame(2, base, next)});
  bad_length[24] ^= 1;
  Bytes header = wal_header(kIdentity);
  // As short as the interrupted header accepted earlier, but with one wrong byte: a partial header
  // is forgiven only if it matches as far as it goes.
  Bytes wrong_prefix(header.begin(), header.begin() + 10);
  wrong_prefix[2] = 'X';
  Bytes zero_frame = header;
  put_u64(zero_frame, 0);
  // The length checksum is correct, so the frame is refused for its zero length, below the 20
  // bytes that a payload needs.
  put_u32(zero_frame, test_crc32(Bytes(8, 0)));
  put_u32(zero_frame, 0);
  Bytes huge = header;
  Bytes length;
  // The length is 2^64 - 21. Adding the 24-byte header and the frame's own 12 leading bytes goes
  // past 2^64, so the end of the frame has to be computed with an overflow check.
  put_u64(length, ~std::uint64_t{0} - 20);
  huge.insert(huge.end(), length.begin(), length.end());
  put_u32(huge, test_crc32(length));
  Bytes other_identity = kIdentity.size() ? wal_header({9}) : Bytes{};
  Bytes version2 = header;
  version2[6] = 2;
  Bytes fake_header_frame = next;
  // Byte 24 is where the image header stores its sequence, after magic, version and identity.
  store_u64(fake_header_frame, 24, 3);  // the image claims sequence 3 in a frame for 2
  Bytes bad_crc_image = next;
  bad_crc_image[bad_crc_image.size() - 1] ^= 1;
  Bytes page(4096, 7);
  // Patches must start at multiples of 4096, come in rising order without repeats, hold at most
  // 4096 bytes and lie inside the new image. An offset equal to the image size is already out of
  // range. All rows are replayed over the paged image at sequence 1.
  const std::pair<Bytes, std::string> cases[] = {
      {wrong_prefix, c + "invalid WAL header"},
      {version2, c + "invalid WAL header"},
      {other_identity, c + "WAL belongs to another database"},
      {altered, c + "WAL checksum mismatch"},
      {bad_length, c + "WAL length checksum mismatch"},
      {zero_frame, c + "short WAL frame"},
      {huge, c + "WAL frame length overflow"},
      {log_of({wal_frame_from_payload(Bytes(19, 0))}), c + "short WAL frame"},
      {log_of({wal_frame_from_payload(payload(2, base.size() + 100, crc, {}))}),
       c + "invalid WAL image length"},
      {log_of({wal_frame_from_payload(payload(2, base.size(), crc, {{4096, page}, {4096, page}}))}),
       c + "invalid WAL page"},
      {log_of({wal_frame_from_payload(payload(2, base.size(), crc, {{100, Bytes(4, 1)}}))}),
       c + "invalid WAL page"},
      {log_of({wal_frame_from_payload(payload(2, base.size(), crc, {{0, Bytes(4097, 1)}}))}),
       c + "invalid WAL page"},
      {log_of({wal_frame_from_payload(
           payload(2, base.size(), crc, {{base.size() / 4096 * 4096, Bytes(4096, 1)}}))}),
       c + "WAL page out of range"},
      {log_of({wal_frame_from_payload([&] {
         Bytes p = payload(2, base.size(), crc, {});
         put_u64(p, 0);
         // Announces ten bytes of data, but only one follows.
         put_u32(p, 10);
         p.push_back(1);
         return p;
       }())}),
       c + "short WAL page"},
      {log_of({wal_frame_from_payload([&] {
         Bytes p = payload(2, base.size(), crc, {});
         // A single leftover byte cannot hold the 12 bytes of offset and size that start a patch.
         p.push_back(0);
         return p;
       }())}),
       c + "short WAL page"},
      {log_of({wal_frame(2, base, fake_header_frame)}), c + "WAL image header mismatch"},
      {log_of({wal_frame(2, base, bad_crc_image)}),
       c + "paged snapshot: directory root checksum mismatch"},
  };
  for (const auto& [log, expected] : cases) EXPECT_EQ(replay_outcome(base, log), expected);

  // A format 2 log that replays to an image with a wrong trailing CRC fails after the frames.
  Bytes flat = image_at(1), flat_next = image_at(2);
  flat_next.back() ^= 1;
  EXPECT_EQ(replay_outcome(flat, log_of({wal_frame(2, flat, flat_next)})), c + "checksum mismatch");
  // The snapshot must be valid on its own.
  Bytes broken = flat;
  broken.back() ^= 1;
  EXPECT_EQ(replay_outcome(broken, header), c + "checksum mismatch");
}

TEST(WalReplay, FormatOneSnapshotBecomesFormatTwo) {
  VectorSnapshotSpec spec;
  spec.version = 1;
  spec.collections = {ring_collection("c", 2)};
  Bytes first = write_vector_snapshot(spec);
  VectorSnapshotSpec second_spec;
  // Format 1 stores neither identity nor sequence. It counts as identity zero at sequence 0, so
  // the log header and the new image use the zero identity and the first frame is 1.
  second_spec.identity = {};
  second_spec.sequence = 1;
  second_spec.collections = {ring_collection("c", 3)};
  Bytes second = write_vector_snapshot(second_spec);
  Bytes log = log_of({wal_frame(1, first, second)}, {});
  auto replay = vector_replay_images(first, std::span<const std::uint8_t>(log));
  ASSERT_TRUE(replay) << replay.error().display();
  EXPECT_EQ(replay->image, second);
  // Describes the snapshot that was read, not the format 2 image that came out.
  EXPECT_EQ(replay->snapshot_version, 1u);
  EXPECT_EQ(replay->identity, (std::array<std::uint8_t, 16>{}));
}

// Truncating a valid log anywhere is what a crash mid-append leaves behind: the replay
// yields the image of the last complete frame, never an error and never a partial frame.
TEST(WalReplay, TruncationAtEveryByteYieldsALastCompleteImage) {
  std::vector<Bytes> images;
  for (std::uint64_t s = 0; s <= 3; ++s) images.push_back(image_at(s));
  std::vector<Bytes> frames;
  std::vector<std::size_t> ends;
  Bytes log = wal_header(kIdentity);
  for (std::uint64_t s = 1; s <= 3; ++s) {
    Bytes frame = wal_frame(s, images[s - 1], images[s]);
    log.insert(log.end(), frame.begin(), frame.end());
    // Where each frame ends in the log, used below to tell how many frames survive a cut.
    ends.push_back(log.size());
  }
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    Bytes part(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut));
    auto replay = vector_replay_images(images[0], std::span<const std::uint8_t>(part));
    ASSERT_TRUE(replay) << cut << ": " << replay.error().display();
    // A cut exactly at a frame's end keeps that frame; one byte less loses it. Cuts inside the
    // header give 0, the untouched snapshot.
    std::size_t complete = static_cast<std::size_t>(
        std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= cut; }));
    EXPECT_EQ(replay->image, images[complete]) << cut;
  }
}

// A log whose frames are resealed after a byte changed never fails at a frame's checksums:
// the replay meets the frame, patch and image checks behind them, and never crashes.
TEST(WalReplay, ResealedMutationsReachPastTheChecksums) {
  std::vector<Bytes> images;
  for (std::uint64_t s = 0; s <= 2; ++s) images.push_back(image_at(s));
  const Bytes valid =
      log_of({wal_frame(1, images[0], images[1]), wal_frame(2, images[1], images[2])});
  std::set<std::string> outcomes;
  // Begins at the first payload byte of the first frame, the low byte of its sequence. Writing
  // 0xFF there turns sequence 1 into 255, which replays as a gap.
  for (std::size_t at = kWalHeaderSize + 12; at < valid.size(); at += 7) {
    for (std::uint8_t value : {0x00, 0x01, 0xFF}) {
      Bytes copy = valid;
      copy[at] = value;
      reseal_wal_frames(copy);
      // A set, because only the kinds of outcome matter: checksum errors must be absent, and the
      // three deeper errors must each turn up at least once.
      outcomes.insert(replay_outcome(images[0], copy));
    }
  }
  for (const char* sealed : {"corrupt database file: WAL checksum mismatch",
                             "corrupt database file: WAL length checksum mismatch"})
    EXPECT_FALSE(outcomes.contains(sealed)) << sealed;
  for (const char* reached : {"WAL sequence gap", "WAL page out of range", "invalid WAL page"})
    EXPECT_TRUE(outcomes.contains(std::string("corrupt database file: ") + reached)) << reached;
}

}  // namespace
}  // namespace tavolk::vector_store
