/*
 * Rebuilds the newest database image from a snapshot and the page patches logged after it.
 * vector_replay_wal reads the two files, and vector_replay_images works on their bytes: it decodes
 * the snapshot, passes over frames the snapshot already contains, patches the image with the rest
 * and decodes the outcome. An identity ties the log to its database, and a sequence number plus
 * the last four bytes of the previous image tie each applied frame to its base. An unfinished
 * frame at the end of the log ends the replay quietly, while a mismatch in a complete one is an
 * error.
 */
#include "tavolk/vector_store/wal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "files.hpp"
#include "tavolk/vector_store/storage.hpp"

namespace tavolk::vector_store {
namespace {

constexpr std::uint8_t kWalMagic[8] = {'T', 'V', 'W', 'A', 'L', 0, 1, 0};
constexpr std::size_t kFrameHead = 12;  // u64 length + u32 length checksum
// Sequence (8), image length (8) and the base image's last four bytes (4).
constexpr std::size_t kPayloadHead = 20;
// Page offset (8) and byte count (4), followed by that many bytes.
constexpr std::size_t kPatchHead = 12;
constexpr std::size_t kIdentifiedImage = 36;
constexpr std::uint64_t kWalPage = 4096;

StoreError wal_fault(const char* text) {
  return StoreError::corrupt(text);
}

}  // namespace

// The identity sits at bytes 8 to 23 of formats 2 and 3. Shorter images and other versions give
// sixteen zero bytes.
std::array<std::uint8_t, 16> image_identity(std::span<const std::uint8_t> image) {
  std::array<std::uint8_t, 16> identity{};
  if (image.size() >= kIdentifiedImage) {
    std::uint32_t version = load_u32(image.data() + 4);
    if (version == 2 || version == 3) std::copy_n(image.data() + 8, 16, identity.begin());
  }
  return identity;
}

// Reads bytes 24 to 31. Images without a sequence count as 0, so the first frame applied to one
// must carry sequence 1.
std::uint64_t image_sequence(std::span<const std::uint8_t> image) {
  if (image.size() < kIdentifiedImage) return 0;
  std::uint32_t version = load_u32(image.data() + 4);
  return version == 2 || version == 3 ? load_u64(image.data() + 24) : 0;
}

// True means there is no log to replay, false that the header matches this database, and an error
// that the file cannot be used. A 10-byte file with the magic and the first two identity bytes
// counts as absent, because the comparison covers only the bytes present.
StoreResult<bool> vector_wal_header_absent(std::span<const std::uint8_t> head, std::uint64_t size,
                                           const std::array<std::uint8_t, 16>& identity) {
  if (size == 0) return true;
  std::uint8_t expected[kWalHeaderSize];
  std::memcpy(expected, kWalMagic, 8);
  std::memcpy(expected + 8, identity.data(), 16);
  std::size_t known = std::min<std::size_t>(head.size(), kWalHeaderSize);
  if (size < kWalHeaderSize) {
    // A header whose writing was interrupted: no log yet.
    if (known == size && std::memcmp(head.data(), expected, known) == 0) return true;
    return fail(wal_fault("invalid WAL header"));
  }
  if (known < kWalHeaderSize || std::memcmp(head.data(), kWalMagic, 8) != 0) {
    return fail(wal_fault("invalid WAL header"));
  }
  if (std::memcmp(head.data() + 8, identity.data(), 16) != 0) {
    return fail(wal_fault("WAL belongs to another database"));
  }
  // The first frame's length, as the replay checks it first.
  if (size >= kWalHeadBytes && head.size() >= kWalHeadBytes &&
      crc32_of(head.subspan(kWalHeaderSize, 8)) != load_u32(head.data() + kWalHeaderSize + 8)) {
    return fail(wal_fault("WAL length checksum mismatch"));
  }
  return false;
}

namespace {

// Decodes the image into the replay's collections (and page state for format 3).
StoreResult<void> decode_into(WalReplay& replay, std::span<const std::uint8_t> image) {
  replay.collections.clear();
  replay.paged.reset();
  // Only peeks at the version to choose a decoder. An image under 8 bytes goes to
  // vector_decode_snapshot, which refuses it.
  if (image.size() >= 8 && load_u32(image.data() + 4) == 3) {
    PagedDecode decoded = TAVOLK_TRY(vector_decode_paged(image));
    replay.collections = std::move(decoded.collections);
    replay.paged = std::move(decoded.state);
  } else {
    replay.collections = TAVOLK_TRY(vector_decode_snapshot(image));
  }
  return {};
}

}  // namespace

StoreResult<WalReplay> vector_replay_images(std::vector<std::uint8_t> snapshot,
                                            std::optional<std::span<const std::uint8_t>> wal) {
  WalReplay replay;
  TAVOLK_CHECK(decode_into(replay, snapshot));
  replay.identity = image_identity(snapshot);
  replay.snapshot_sequence = image_sequence(snapshot);
  replay.snapshot_length = snapshot.size();
  replay.snapshot_version = load_u32(snapshot.data() + 4);
  // Must run before the move below, which leaves `snapshot` without its bytes.
  std::copy_n(snapshot.end() - 4, 4, replay.snapshot_tail.begin());
  replay.image = std::move(snapshot);
  std::uint64_t current = replay.snapshot_sequence;
  if (!wal || wal->empty()) return replay;

  std::span<const std::uint8_t> log = *wal;
  if (TAVOLK_TRY(vector_wal_header_absent(log, log.size(), replay.identity))) return replay;

  std::vector<std::uint8_t>& image = replay.image;
  std::uint64_t offset = kWalHeaderSize;
  replay.valid_prefix = kWalHeaderSize;
  std::optional<std::uint64_t> previous;
  const std::uint64_t size = log.size();
  // offset never passes size, so the subtraction cannot wrap. Fewer than 12 bytes left count as a
  // frame head that was not finished.
  while (size - offset >= kFrameHead) {
    const std::uint8_t* frame = log.data() + offset;
    std::uint64_t length = load_u64(frame);
    // The length has its own checksum because a damaged one could point past the end of the log
    // and pass for an unfinished frame, silently dropping what follows.
    if (crc32_of({frame, 8}) != load_u32(frame + 8)) {
      return fail(wal_fault("WAL length checksum mismatch"));
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Arranged as a subtraction so that the sum for `end` below cannot wrap.
    if (length > kMax - offset - kFrameHead - 4)
      return fail(wal_fault("WAL frame length overflow"));
    std::uint64_t end = offset + kFrameHead + length + 4;
    if (end > size) break;  // a frame the writer had not finished
    std::span<const std::uint8_t> payload(frame + kFrameHead, static_cast<std::size_t>(length));
    std::uint32_t stored = load_u32(frame + kFrameHead + length);
    // The checksum of no bytes is 0, so a nonzero stored value is a mismatch and a zero one is
    // merely a frame without content.
    if (length == 0) {
      return fail(wal_fault(stored != 0 ? "WAL checksum mismatch" : "short WAL frame"));
    }
    if (crc32_of(payload) != stored) return fail(wal_fault("WAL checksum mismatch"));
    if (length < kPayloadHead) return fail(wal_fault("short WAL frame"));

    std::uint64_t sequence = load_u64(payload.data());
    if (previous && (*previous == kMax || sequence != *previous + 1)) {
      return fail(wal_fault("WAL sequence gap"));
    }
    previous = sequence;
    // With a snapshot at sequence 7 and frames 6, 7 and 8, the first two are passed over and only
    // 8 is applied. Skipped frames still count toward valid_prefix and must still follow each
    // other without a gap.
    if (sequence <= current) {
      offset = end;
      replay.valid_prefix = end;
      continue;
    }
    if (sequence != current + 1) return fail(wal_fault("WAL sequence gap"));
    // Compares with the image as patched so far, so each frame fits only the state left by the one
    // before. It has to come before the resize, which can change the last four bytes.
    if (load_u32(payload.data() + 16) != load_u32(image.data() + image.size() - 4)) {
      return fail(wal_fault("WAL base checksum mismatch"));
    }
    std::uint64_t image_length = load_u64(payload.data() + 8);
    // An image may grow by no more than the payload's length, which bounds the resize: an
    // 8192-byte image and a frame with one full page (20 + 12 + 4096 = 4128) allow at most 12320.
    std::uint64_t limit = image.size() > kMax - length ? kMax : image.size() + length;
    if (image_length > limit) return fail(wal_fault("invalid WAL image length"));
    if (replay.frames_applied == 0) {
      // The snapshot's collections are not the final ones: let them go before the image grows.
      replay.collections.clear();
      replay.paged.reset();
    }
    image.resize(static_cast<std::size_t>(image_length), 0);

    std::uint64_t at = kPayloadHead;
    std::uint64_t previous_end = 0;
    while (at < length) {
      if (length - at < kPatchHead) return fail(wal_fault("short WAL page"));
      std::uint64_t page_offset = load_u64(payload.data() + at);
      std::uint32_t n = load_u32(payload.data() + at + 8);
      if (page_offset > kMax - n || page_offset + n > image_length) {
        return fail(wal_fault("WAL page out of range"));
      }
      // Patches must start on page boundaries, in ascending order and without overlap. After a
      // full page at 4096, previous_end is 8192, the lowest offset the next patch may have.
      if (page_offset < previous_end || page_offset % kWalPage != 0 || n < 1 || n > kWalPage) {
        return fail(wal_fault("invalid WAL page"));
      }
      if (length - at - kPatchHead < n) return fail(wal_fault("short WAL page"));
      std::memcpy(image.data() + page_offset, payload.data() + at + kPatchHead, n);
      previous_end = page_offset + n;
      at += kPatchHead + n;
    }

    // The patches also write the image's own header, so it must now name this frame's sequence and
    // the same identity. The size test comes first because the reads reach byte 31.
    if (image.size() < kIdentifiedImage ||
        (load_u32(image.data() + 4) != 2 && load_u32(image.data() + 4) != 3) ||
        load_u64(image.data() + 24) != sequence ||
        std::memcmp(image.data() + 8, replay.identity.data(), 16) != 0) {
      return fail(wal_fault("WAL image header mismatch"));
    }
    current = sequence;
    ++replay.frames_applied;
    offset = end;
    replay.valid_prefix = end;
  }
  // Only the final image is decoded, not the ones between. Without applied frames the collections
  // decoded at the start stand.
  if (replay.frames_applied > 0) TAVOLK_CHECK(decode_into(replay, image));
  return replay;
}

StoreResult<WalReplay> vector_replay_wal(const std::filesystem::path& path) {
  // Judged by its first bytes (for format 3 its first page) before the whole is read.
  auto snapshot_head = read_file_head(path, kPageSize);
  if (!snapshot_head) return fail(StoreError::io(std::move(snapshot_head).error()));
  const std::uint32_t version =
      TAVOLK_TRY(vector_snapshot_version(snapshot_head->head, snapshot_head->size));
  if (version == 3) TAVOLK_CHECK(vector_check_paged_head(snapshot_head->head, snapshot_head->size));
  auto snapshot = read_rest(std::move(*snapshot_head));
  if (!snapshot) return fail(StoreError::io(std::move(snapshot).error()));

  auto wal_head = read_file_head(with_suffix(path, ".wal"), kWalHeadBytes);
  if (!wal_head) {
    // A missing log is normal and means the snapshot is complete by itself; other read errors are
    // reported.
    if (wal_head.error().code != ENOENT) return fail(StoreError::io(std::move(wal_head).error()));
    return vector_replay_images(std::move(*snapshot), std::nullopt);
  }
  auto absent = vector_wal_header_absent(wal_head->head, wal_head->size, image_identity(*snapshot));
  if (!absent) {
    // The snapshot must be valid on its own: its own fault comes before the log's.
    TAVOLK_CHECK(vector_decode_snapshot(*snapshot));
    return fail(std::move(absent).error());
  }
  if (*absent) return vector_replay_images(std::move(*snapshot), std::nullopt);
  auto wal = read_rest(std::move(*wal_head));
  if (!wal) return fail(StoreError::io(std::move(wal).error()));
  return vector_replay_images(std::move(*snapshot), std::span<const std::uint8_t>(*wal));
}

}  // namespace tavolk::vector_store
