/*
 * Follows the bytes a MySQL server sends, splits them into packets and checks their form
 * independently of the client library. PacketMeter::take is fed the stream in pieces of any size
 * and drives begin_packet and end_packet, which keep a charge against a limit, a short history of
 * packets by end offset and, during sign-in, what the latest packet said. The query methods then
 * explain a failure from that state. The two row checks at the end are separate: they compare the
 * library's cell pointers and lengths with the raw row.
 */
#include "packet_meter.hpp"

#include <algorithm>

namespace tavolk::mysql {

namespace {

constexpr unsigned char kGreetingVersion = 10;
constexpr unsigned char kSwitchRequest = 0xfe;
constexpr std::uint32_t kClientSecureConnection = 0x00008000;
constexpr std::uint32_t kClientPluginAuth = 0x00080000;
// Method names are at most 64 bytes; a greeting's fixed part is about 50 more.
constexpr std::size_t kSignInBytesKept = 256;

std::size_t saturating_add(std::size_t a, std::size_t b) {
  // Compares with the room left instead of adding first, because an unsigned sum would wrap to a
  // small number and hide an excess.
  return a > static_cast<std::size_t>(-1) - b ? static_cast<std::size_t>(-1) : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  // The zero test comes first, as the division that detects the overflow needs a non-zero b.
  return b != 0 && a > static_cast<std::size_t>(-1) / b ? static_cast<std::size_t>(-1) : a * b;
}

std::string up_to_nul(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

// One past a length-encoded integer at `at`; nothing when it does not fit or is no integer.
std::optional<std::size_t> lenenc_end(std::string_view payload, std::size_t at) {
  if (at >= payload.size()) return std::nullopt;
  auto first = static_cast<unsigned char>(payload[at]);
  // The first byte decides the whole size: below 0xfb it is the value itself, while 0xfc, 0xfd and
  // 0xfe are followed by 2, 3 and 8 bytes. 0xfb and 0xff begin no integer and give 0, which is
  // refused below.
  std::size_t size = first < 0xfb    ? 1
                     : first == 0xfc ? 3
                     : first == 0xfd ? 4
                     : first == 0xfe ? 9
                                     : 0;
  if (size == 0 || at + size > payload.size()) return std::nullopt;
  return at + size;
}

std::string byte_text(unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xf];
}

}  // namespace

// Judges a sign-in packet by its form and returns nothing when it finds no fault. start may hold
// just the packet's first bytes while length is its full size, so reads go through start and size
// tests through length.
std::optional<std::string> sign_in_packet_fault(std::string_view start, std::size_t length,
                                                bool greeting) {
  constexpr unsigned char kOk = 0x00;
  constexpr unsigned char kError = 0xff;
  constexpr unsigned char kMoreData = 0x01;
  // Has to come first, since the next line reads start[0].
  if (length == 0) return "it sent an empty packet";
  const auto kind = static_cast<unsigned char>(start[0]);
  if (kind == kError) {
    // The code, and when a SQLSTATE marker follows it, the state.
    if (length < 3 || (length > 3 && start[3] == '#' && length < 9))
      return "its error packet is cut short";
    return std::nullopt;
  }
  if (greeting) {
    if (kind != kGreetingVersion)
      return "its greeting is of protocol version " + std::to_string(kind) + ", not 10";
    // The version text, the connection id, the first part of the challenge, a filler and the
    // lower capabilities at least.
    std::size_t end = start.find('\0', 1);
    // Counts the least a greeting needs after the version's NUL. For "8.0.36" the NUL is at index
    // 7, so 7 + 1 + 4 + 8 + 1 + 2 = 23 bytes. A missing NUL is a fault only when start holds the
    // whole packet; otherwise the NUL may lie past the kept part.
    if (end == std::string_view::npos ? start.size() == length : end + 1 + 4 + 8 + 1 + 2 > length)
      return "its greeting is cut short";
    return std::nullopt;
  }
  if (kind == kOk) {
    // Rows affected and the last id, status and warnings.
    auto at = lenenc_end(start, 1);
    if (at) at = lenenc_end(start, *at);
    // The smallest OK packet has 7 bytes: the marker, two one-byte integers and four bytes of
    // status and warnings.
    if (!at || *at + 4 > length) return "its OK packet is cut short";
    return std::nullopt;
  }
  if (kind == kSwitchRequest) {
    // A lone 0xfe byte passes, as it carries no name that would have to end.
    if (length > 1 && start.size() == length && start.find('\0', 1) == std::string_view::npos)
      return "its request to switch sign-in methods does not end the method's name";
    return std::nullopt;
  }
  // Data of the method in progress stands here only when the method asked for it; the
  // methods that read it name their own failures.
  if (kind == kMoreData)
    return "it sent data for the sign-in method where the method expected none (a packet "
           "starting with 0x01)";
  return "it sent a packet that is neither OK, an error nor a request to switch methods (its "
         "first byte is " +
         byte_text(kind) + ")";
}

// Finds the sign-in method's name in a greeting or a switch request. An empty result covers a
// different packet kind, a payload that is too short and a greeting that names no method.
std::string sign_in_method_of(std::string_view payload, bool greeting) {
  if (!greeting) {
    if (payload.size() < 2 || static_cast<unsigned char>(payload[0]) != kSwitchRequest) return "";
    return up_to_nul(payload.substr(1));
  }
  if (payload.empty() || static_cast<unsigned char>(payload[0]) != kGreetingVersion) return "";
  std::size_t at = payload.find('\0', 1);
  if (at == std::string_view::npos) return "";
  at += 1 + 4 + 8 + 1;  // past the version, the connection id, the challenge and a filler
  if (payload.size() < at + 2) return "";
  // The capabilities arrive in two halves of 16 bits, low byte first. The lower half stands here,
  // the upper half after the character set and the status.
  std::uint32_t capabilities =
      static_cast<unsigned char>(payload[at]) | (static_cast<unsigned char>(payload[at + 1]) << 8);
  at += 2;
  if (payload.size() < at + 16) return "";
  capabilities |= static_cast<std::uint32_t>(static_cast<unsigned char>(payload[at + 3]) |
                                             (static_cast<unsigned char>(payload[at + 4]) << 8))
                  << 16;
  std::size_t challenge = static_cast<unsigned char>(payload[at + 5]);
  at += 16;  // character set, status, upper capabilities, challenge length, reserved
  if ((capabilities & kClientPluginAuth) == 0) return "";
  // The second part of the challenge takes at least 13 bytes: a total of 21 gives max(13, 21 - 8)
  // = 13. The test for more than 8 keeps the unsigned subtraction from wrapping.
  if ((capabilities & kClientSecureConnection) != 0)
    at += std::max<std::size_t>(13, challenge > 8 ? challenge - 8 : 0);
  if (payload.size() <= at) return "";
  return up_to_nul(payload.substr(at));
}

// Starts a new charge but leaves the packet state alone, so it may be called in the middle of a
// packet.
void PacketMeter::start_count(std::size_t limit, PacketCharge charge) {
  limit_ = limit;
  charge_ = charge;
  charged_ = 0;
}

void PacketMeter::begin_packet(std::size_t length, std::uint64_t offset) {
  charged_ = saturating_add(charged_, charge_.per_packet);
  payload_left_ = length;
  packet_length_ = length;
  in_payload_ = true;
  start_.clear();
  lead_size_ = 0;
  // Uses the length the header announces, so an oversized packet is known before its payload
  // arrives.
  if (signing_in_) largest_sign_in_packet_ = std::max(largest_sign_in_packet_, length);
  // An empty packet has no payload byte that would make take end it, so it ends here.
  if (length == 0) end_packet(offset);
}

// Records the finished packet under the offset just past its last byte and, while signing in,
// draws the fault, greeting details and method from the kept start.
void PacketMeter::end_packet(std::uint64_t offset) {
  in_payload_ = false;
  read_failed_ = false;
  constexpr std::size_t kFullPacket = 0xffffff;
  std::size_t length = packet_length_;
  // A payload of 0xffffff bytes is continued by the next packet. The lengths add up along the
  // chain: 16777215 followed by 10 is recorded as 16777225, while the packet's own 10 is stored
  // beside it.
  if (continued_ && !recent_.empty()) length += recent_.back().length;
  continued_ = packet_length_ == kFullPacket;
  Ended ended{offset, length, packet_length_, {}, lead_size_};
  std::copy(lead_, lead_ + lead_size_, ended.lead);
  // The entry added here ends at the current offset, so the trimming below stops at it at the
  // latest and never empties the list.
  recent_.push_back(ended);
  while (recent_.front().offset + kRecentBytes < offset) recent_.pop_front();
  if (!signing_in_) return;
  // The first packet is judged as the greeting. This and the other uses of greeted_ must run
  // before it is set further down.
  last_fault_ = sign_in_packet_fault(start_, packet_length_, !greeted_);
  if (!greeted_ && !start_.empty() && static_cast<unsigned char>(start_[0]) == kGreetingVersion) {
    std::size_t end = start_.find('\0', 1);
    // Both the version's end and the four id bytes after it must be in the kept part; otherwise
    // neither value is taken.
    if (end != std::string::npos && start_.size() >= end + 5) {
      greeting_version_ = start_.substr(1, end - 1);
      std::uint32_t id = 0;
      // The id is sent low byte first, so the loop runs from the highest byte down.
      for (int i = 4; i >= 1; --i) id = (id << 8) | static_cast<unsigned char>(start_[end + i]);
      greeting_id_ = id;
    }
  }
  std::string method = sign_in_method_of(start_, !greeted_);
  if (greeted_ && !start_.empty() && static_cast<unsigned char>(start_[0]) == kSwitchRequest)
    ++switch_requests_;
  greeted_ = true;
  // Packets that name no method leave the last known one in place.
  if (!method.empty()) method_ = std::move(method);
}

bool PacketMeter::saw_greeting_of(std::uint32_t connection_id, std::string_view version) const {
  // Compares the end of the version, since a server may put a prefix in front of it: a greeting of
  // "5.5.5-10.6.12" matches "10.6.12".
  return greeting_id_ == connection_id && std::string_view(greeting_version_).ends_with(version);
}

// Consumes any slice of the stream. Partly filled headers and payloads are kept in members between
// calls, so packet borders need not line up with the slices.
void PacketMeter::take(const unsigned char* bytes, std::size_t size) {
  std::uint64_t offset = total_;  // of the next byte
  total_ += size;
  charged_ = saturating_add(charged_, saturating_mul(size, charge_.per_byte));
  while (size > 0) {
    if (!in_payload_) {
      // A header may arrive split: with 3 of its 4 bytes present, just one more is taken, and the
      // rest of the slice is payload.
      std::size_t step = std::min(size, sizeof header_ - header_filled_);
      std::copy(bytes, bytes + step, header_ + header_filled_);
      header_filled_ += step;
      bytes += step;
      size -= step;
      offset += step;
      if (header_filled_ == sizeof header_) {
        header_filled_ = 0;
        // The length is the first three bytes, low byte first. The fourth, the sequence number, is
        // not used.
        begin_packet(header_[0] | (header_[1] << 8) | (static_cast<std::size_t>(header_[2]) << 16),
                     offset);
      }
      continue;
    }
    std::size_t step = std::min(size, payload_left_);
    // These few bytes are kept for packets after sign-in too, because error_packet_fault_at needs
    // them. The longer start_ is filled during sign-in alone.
    if (lead_size_ < kLeadBytes) {
      std::size_t taken = std::min(step, kLeadBytes - lead_size_);
      std::copy(bytes, bytes + taken, lead_ + lead_size_);
      lead_size_ += taken;
    }
    if (signing_in_ && start_.size() < kSignInBytesKept)
      start_.append(reinterpret_cast<const char*>(bytes),
                    std::min(step, kSignInBytesKept - start_.size()));
    payload_left_ -= step;
    bytes += step;
    size -= step;
    offset += step;
    // offset already points past the payload here, and that is the position the lookups below
    // search for.
    if (payload_left_ == 0) end_packet(offset);
  }
}

std::optional<std::size_t> PacketMeter::length_of_packet_ending_at(std::uint64_t offset) const {
  // Offsets grow along the list, so searching from the back can stop at the first entry that ends
  // before the one wanted.
  for (auto it = recent_.rbegin(); it != recent_.rend() && it->offset >= offset; ++it)
    if (it->offset == offset) return it->length;
  return std::nullopt;
}

std::optional<std::string> PacketMeter::error_packet_fault_at(std::uint64_t offset) const {
  for (auto it = recent_.rbegin(); it != recent_.rend() && it->offset >= offset; ++it) {
    if (it->offset != offset) continue;
    constexpr unsigned char kError = 0xff;
    // A packet that is no error packet has no fault to report here, whatever else it holds.
    if (it->lead_size == 0 || it->lead[0] != kError) return std::nullopt;
    // The marker, the code, "#" and five characters of SQLSTATE.
    if (it->own_length < 3 || (it->own_length > 3 && it->lead[3] == '#' && it->own_length < 9))
      return "its error packet is cut short";
    // The length is tested first, because a packet of exactly 3 bytes has no fourth byte to
    // compare with "#".
    if (it->own_length == 3 || it->lead[3] != '#')
      return "its error packet has no SQLSTATE (a packet starting with 0xff, as a row whose first "
             "cell's length is 0xff does)";
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> PacketMeter::sign_in_excess(std::size_t limit) const {
  const std::string most = std::to_string(limit >> 20) + " MiB";
  // The single-packet case comes first, as it names a more exact cause than the total does. The
  // size is rounded up, so one byte over 16 MiB reads as 17 MiB and not as the limit itself.
  if (largest_sign_in_packet_ > limit)
    return "it sent a packet of " +
           std::to_string((largest_sign_in_packet_ + (1u << 20) - 1) >> 20) +
           " MiB, where a sign-in reads at most " + most;
  if (charged_ <= limit) return std::nullopt;
  if (switch_requests_ > 1)
    return "it asked to switch sign-in methods again and again, past the " + most +
           " a sign-in reads at most";
  return "it sent more than the " + most + " a sign-in reads at most";
}

std::optional<std::string> PacketMeter::sign_in_fault() const {
  // The stored fault describes the last complete packet. After a failed read, or with another
  // packet partly received, it would not explain what went wrong, so nothing is returned.
  if (read_failed_ || in_payload_ || header_filled_ > 0) return std::nullopt;
  return last_fault_;
}

// Recomputes where each cell's length prefix must lie from the library's pointers and lengths. A
// wrong length shifts next, and the following gap then no longer fits one of the prefix sizes.
bool text_row_lengths_hold(const unsigned char* packet, const char* const* cells,
                           const unsigned long* lengths, unsigned count) {
  constexpr std::ptrdiff_t kEightByteForm = 9;  // 0xfe and eight bytes
  const unsigned char* next = packet;           // where the next cell's length begins
  for (unsigned i = 0; i < count; ++i) {
    if (cells[i] == nullptr) {
      next += 1;  // 0xfb
      continue;
    }
    const auto* cell = reinterpret_cast<const unsigned char*>(cells[i]);
    // The gap between the previous cell's end and this cell is the prefix: 1, 3, 4 or 9 bytes. For
    // one-byte prefixes and cells of 5 and 2 bytes, the second cell starts 6 bytes after the
    // first.
    std::ptrdiff_t prefix = cell - next;
    if (prefix != 1 && prefix != 3 && prefix != 4 && prefix != kEightByteForm) return false;
    // The four bytes just before the cell are the upper half of the eight-byte length, so lengths
    // of 4 GiB and more are refused.
    if (prefix == kEightByteForm && (cell[-1] | cell[-2] | cell[-3] | cell[-4]) != 0) return false;
    next = cell + lengths[i];
  }
  return true;
}

// Walks a binary row by its column kinds and confirms that every cell lies before end, and that
// counted cells have the length reported for them.
bool binary_row_lengths_hold(const unsigned char* row, const unsigned char* end,
                             const BinaryCell* cells, const unsigned long* reported,
                             unsigned count) {
  if (end <= row) return false;
  // One bit per column plus the two reserved ones, rounded up to bytes: 6 columns give 15 / 8 = 1,
  // 7 columns give 16 / 8 = 2.
  const std::size_t bitmap = (count + 7 + 2) / 8;  // NULL bits start at bit 2
  std::size_t left = static_cast<std::size_t>(end - row);
  if (left < 1 + bitmap) return false;
  const unsigned char* nulls = row + 1;
  const unsigned char* at = row + 1 + bitmap;
  for (unsigned i = 0; i < count; ++i) {
    // A NULL cell is marked in the bitmap alone and takes no bytes in the row, so the position
    // stays where it is.
    if ((nulls[(i + 2) / 8] >> ((i + 2) % 8)) & 1) continue;
    left = static_cast<std::size_t>(end - at);
    std::uint64_t size = 0;
    switch (cells[i]) {
      case BinaryCell::Empty: size = 0; break;
      case BinaryCell::Fixed1: size = 1; break;
      case BinaryCell::Fixed2: size = 2; break;
      case BinaryCell::Fixed4: size = 4; break;
      case BinaryCell::Fixed8: size = 8; break;
      case BinaryCell::Date:
      case BinaryCell::Time: {
        if (left < 1) return false;
        // The length byte is consumed before left is compared with the size, so it is not counted
        // as part of the value.
        unsigned length = *at++;
        --left;
        bool valid = cells[i] == BinaryCell::Date
                         ? length == 0 || length == 4 || length == 7 || length == 11
                         : length == 0 || length == 8 || length == 12;
        if (!valid) return false;
        size = length;
        break;
      }
      case BinaryCell::Counted: {
        if (left < 1) return false;
        unsigned char first = *at;
        std::size_t prefix = first < 0xfb ? 1 : first == 0xfc ? 3 : first == 0xfd ? 4 : 9;
        // Refuses the two bytes that begin no length, and makes sure the whole prefix is present
        // before the loop reads it.
        if (first == 0xfb || first == 0xff || left < prefix) return false;
        size = first < 0xfb ? first : 0;
        // Builds the value from its highest byte down: 0xfc 0x2c 0x01 gives (0x01 << 8) | 0x2c =
        // 300. With a one-byte prefix the loop does not run and size keeps the first byte.
        for (std::size_t k = prefix - 1; k >= 1 && prefix > 1; --k) size = (size << 8) | at[k];
        at += prefix;
        left -= prefix;
        if (size != reported[i]) return false;
        break;
      }
    }
    // Tested before moving on, so the position can reach end but not pass it, and left stays a
    // valid unsigned difference in the next round.
    if (size > left) return false;
    at += size;
  }
  return true;
}

}  // namespace tavolk::mysql
