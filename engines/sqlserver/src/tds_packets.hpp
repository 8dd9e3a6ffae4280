// TDS packets: the 8-byte header, the split of a message into packets and back, and the
// pre-login answer, which is read as a whole message before any token stream.
//
// Thread safety: pure functions over their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tds_client.hpp"

namespace tavolk::sqlserver {

// Packet types.
inline constexpr std::uint8_t kSqlBatch = 0x01;
inline constexpr std::uint8_t kTabularResult = 0x04;
inline constexpr std::uint8_t kAttention = 0x06;
inline constexpr std::uint8_t kLogin7 = 0x10;
inline constexpr std::uint8_t kPrelogin = 0x12;
inline constexpr std::uint8_t kStatusEom = 0x01;

// The largest packet TDS allows; a header claiming more is a protocol violation.
inline constexpr std::size_t kMaxPacketSize = 32767;
inline constexpr std::size_t kHeaderSize = 8;
// What Login7 asks for; an ENVCHANGE may change it.
inline constexpr std::uint32_t kRequestedPacketSize = 4096;

// Pre-login encryption answers.
inline constexpr std::uint8_t kEncryptOff = 0x00;
inline constexpr std::uint8_t kEncryptOn = 0x01;
inline constexpr std::uint8_t kEncryptNotSup = 0x02;
inline constexpr std::uint8_t kEncryptReq = 0x03;

struct Packet {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::string payload;
  bool last() const { return (status & kStatusEom) != 0; }
};

// Takes the first whole packet out of `input` (bytes received and not yet split); nullopt
// while it has not fully arrived. A header whose length is below 8 or above 32,767 is a
// protocol error.
TdsResult<std::optional<Packet>> take_packet(std::string& input);

// `payload` as packets of at most `packet_size` bytes, numbered from `next_id` on.
std::string packets_of(std::uint8_t type, std::string_view payload, std::size_t packet_size,
                       std::uint8_t& next_id);

// The encryption option of a pre-login answer's payload.
TdsResult<std::uint8_t> prelogin_encryption(std::string_view answer);

}  // namespace tavolk::sqlserver
