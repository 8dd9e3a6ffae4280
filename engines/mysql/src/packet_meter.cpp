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
  return a > static_cast<std::size_t>(-1) - b ? static_cast<std::size_t>(-1) : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  return b != 0 && a > static_cast<std::size_t>(-1) / b ? static_cast<std::size_t>(-1) : a * b;
}

std::string up_to_nul(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

}  // namespace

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
  if ((capabilities & kClientSecureConnection) != 0)
    at += std::max<std::size_t>(13, challenge > 8 ? challenge - 8 : 0);
  if (payload.size() <= at) return "";
  return up_to_nul(payload.substr(at));
}

void PacketMeter::start_count(std::size_t limit, PacketCharge charge) {
  limit_ = limit;
  charge_ = charge;
  charged_ = 0;
}

void PacketMeter::begin_packet(std::size_t length) {
  charged_ = saturating_add(charged_, charge_.per_packet);
  payload_left_ = length;
  in_payload_ = true;
  start_.clear();
  if (length == 0) end_packet();
}

void PacketMeter::end_packet() {
  in_payload_ = false;
  if (!signing_in_) return;
  if (!greeted_ && !start_.empty() && static_cast<unsigned char>(start_[0]) == kGreetingVersion) {
    std::size_t end = start_.find('\0', 1);
    if (end != std::string::npos && start_.size() >= end + 5) {
      greeting_version_ = start_.substr(1, end - 1);
      std::uint32_t id = 0;
      for (int i = 4; i >= 1; --i) id = (id << 8) | static_cast<unsigned char>(start_[end + i]);
      greeting_id_ = id;
    }
  }
  std::string method = sign_in_method_of(start_, !greeted_);
  greeted_ = true;
  if (!method.empty()) method_ = std::move(method);
}

bool PacketMeter::saw_greeting_of(std::uint32_t connection_id, std::string_view version) const {
  return greeting_id_ == connection_id && std::string_view(greeting_version_).ends_with(version);
}

void PacketMeter::take(const unsigned char* bytes, std::size_t size) {
  total_ += size;
  charged_ = saturating_add(charged_, saturating_mul(size, charge_.per_byte));
  while (size > 0) {
    if (!in_payload_) {
      std::size_t step = std::min(size, sizeof header_ - header_filled_);
      std::copy(bytes, bytes + step, header_ + header_filled_);
      header_filled_ += step;
      bytes += step;
      size -= step;
      if (header_filled_ == sizeof header_) {
        header_filled_ = 0;
        begin_packet(header_[0] | (header_[1] << 8) | (static_cast<std::size_t>(header_[2]) << 16));
      }
      continue;
    }
    std::size_t step = std::min(size, payload_left_);
    if (signing_in_ && start_.size() < kSignInBytesKept)
      start_.append(reinterpret_cast<const char*>(bytes),
                    std::min(step, kSignInBytesKept - start_.size()));
    payload_left_ -= step;
    bytes += step;
    size -= step;
    if (payload_left_ == 0) end_packet();
  }
}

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
    std::ptrdiff_t prefix = cell - next;
    if (prefix != 1 && prefix != 3 && prefix != 4 && prefix != kEightByteForm) return false;
    if (prefix == kEightByteForm && (cell[-1] | cell[-2] | cell[-3] | cell[-4]) != 0) return false;
    next = cell + lengths[i];
  }
  return true;
}

bool binary_row_lengths_hold(const unsigned char* row, const unsigned char* end,
                             const BinaryCell* cells, const unsigned long* reported,
                             unsigned count) {
  if (end <= row) return false;
  const std::size_t bitmap = (count + 7 + 2) / 8;  // NULL bits start at bit 2
  std::size_t left = static_cast<std::size_t>(end - row);
  if (left < 1 + bitmap) return false;
  const unsigned char* nulls = row + 1;
  const unsigned char* at = row + 1 + bitmap;
  for (unsigned i = 0; i < count; ++i) {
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
        if (first == 0xfb || first == 0xff || left < prefix) return false;
        size = first < 0xfb ? first : 0;
        for (std::size_t k = prefix - 1; k >= 1 && prefix > 1; --k) size = (size << 8) | at[k];
        at += prefix;
        left -= prefix;
        if (size != reported[i]) return false;
        break;
      }
    }
    if (size > left) return false;
    at += size;
  }
  return true;
}

}  // namespace tavolk::mysql
