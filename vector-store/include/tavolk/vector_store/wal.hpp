// The write-ahead log beside a snapshot (the snapshot's path with ".wal" appended): a
// header ("TVWAL", 0, u16 version 1, the database identity) and redo frames, each carrying
// the next sequence number and page patches that turn one image into the next. Replaying
// reads the snapshot, applies every frame newer than it and validates the final image (the
// snapshot itself when no frame applies, which is then decoded once).
//
// Frames already contained in the snapshot are skipped, a gap in the numbering is refused,
// and an incomplete frame at the end (a write the writer had not finished) is ignored.
//
// Thread safety: pure functions; no state is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tavolk/vector_store/error.hpp"
#include "tavolk/vector_store/paged.hpp"
#include "tavolk/vector_store/storage.hpp"

namespace tavolk::vector_store {

inline constexpr std::size_t kWalHeaderSize = 24;
// The header and the first frame's length and its checksum.
inline constexpr std::size_t kWalHeadBytes = kWalHeaderSize + 12;

struct WalReplay {
  std::vector<std::uint8_t> image;  // the final image
  std::array<std::uint8_t, 16> identity{};
  // The snapshot as read: its sequence, length, version and last four bytes.
  std::uint64_t snapshot_sequence = 0;
  std::uint64_t snapshot_length = 0;
  std::uint32_t snapshot_version = 0;
  std::array<std::uint8_t, 4> snapshot_tail{};
  // Offset just past the last complete frame read; 0 without a log.
  std::uint64_t valid_prefix = 0;
  std::uint64_t frames_applied = 0;
  // The final image decoded, and its page state when it is format 3: the opening keeps these
  // instead of decoding the image once more.
  CollectionMap collections;
  std::optional<PagedState> paged;
};

// The identity and sequence an image carries: bytes 8..23 and the u64 at 24 of a format 2 or
// 3 image of at least 36 bytes; zero otherwise (format 1).
std::array<std::uint8_t, 16> image_identity(std::span<const std::uint8_t> image);
std::uint64_t image_sequence(std::span<const std::uint8_t> image);

// Judges a log of `size` bytes by its first min(size, kWalHeadBytes) bytes against the
// database identity: true when it is to be treated as absent (empty, or an interrupted
// header, a prefix of the expected one); Corrupt "invalid WAL header", "WAL belongs to
// another database", or "WAL length checksum mismatch" for the first frame's length. A log
// is judged by this before it is read whole.
StoreResult<bool> vector_wal_header_absent(std::span<const std::uint8_t> head, std::uint64_t size,
                                           const std::array<std::uint8_t, 16>& identity);
// Replays `wal` (absent: no log file) over the snapshot image. Fails with the decoders'
// errors or Corrupt with a WAL text.
StoreResult<WalReplay> vector_replay_images(std::vector<std::uint8_t> snapshot,
                                            std::optional<std::span<const std::uint8_t>> wal);
// Reads the snapshot at `path` and its log (path + ".wal") and replays them. A missing log is
// no log; other read failures are Io.
StoreResult<WalReplay> vector_replay_wal(const std::filesystem::path& path);

}  // namespace tavolk::vector_store
