#include "tds_packets.hpp"

#include <algorithm>

namespace tavolk::sqlserver {

TdsResult<std::optional<Packet>> take_packet(std::string& input) {
  if (input.size() < kHeaderSize) return std::optional<Packet>();
  const std::size_t length =
      static_cast<unsigned char>(input[2]) << 8 | static_cast<unsigned char>(input[3]);
  if (length < kHeaderSize || length > kMaxPacketSize)
    return fail(protocol_error("packet length " + std::to_string(length) + " is invalid"));
  if (input.size() < length) return std::optional<Packet>();
  Packet packet;
  packet.type = static_cast<std::uint8_t>(input[0]);
  packet.status = static_cast<std::uint8_t>(input[1]);
  packet.payload.assign(input, kHeaderSize, length - kHeaderSize);
  input.erase(0, length);
  return std::optional<Packet>(std::move(packet));
}

std::string packets_of(std::uint8_t type, std::string_view payload, std::size_t packet_size,
                       std::uint8_t& next_id) {
  std::string out;
  const std::size_t room = packet_size - kHeaderSize;
  std::size_t offset = 0;
  do {
    const std::size_t part = std::min(room, payload.size() - offset);
    const bool last = offset + part == payload.size();
    const std::size_t length = part + kHeaderSize;
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(last ? kStatusEom : 0));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append("\0\0", 2);  // SPID
    out.push_back(static_cast<char>(next_id++));
    out.push_back('\0');  // window
    out.append(payload.substr(offset, part));
    offset += part;
  } while (offset < payload.size());
  return out;
}

TdsResult<std::uint8_t> prelogin_encryption(std::string_view answer) {
  std::optional<std::uint8_t> encryption;
  for (std::size_t i = 0;; i += 5) {
    if (i >= answer.size()) return fail(protocol_error("pre-login answer has no terminator"));
    const auto token = static_cast<std::uint8_t>(answer[i]);
    if (token == 0xFF) break;
    if (i + 5 > answer.size()) return fail(protocol_error("pre-login option is truncated"));
    const std::size_t at =
        static_cast<unsigned char>(answer[i + 1]) << 8 | static_cast<unsigned char>(answer[i + 2]);
    const std::size_t length =
        static_cast<unsigned char>(answer[i + 3]) << 8 | static_cast<unsigned char>(answer[i + 4]);
    if (at + length > answer.size())
      return fail(protocol_error("pre-login option overruns the packet"));
    if (token == 0x01) {
      if (length != 1) return fail(protocol_error("pre-login encryption option is malformed"));
      encryption = static_cast<std::uint8_t>(answer[at]);
    }
  }
  if (!encryption) return fail(protocol_error("pre-login answer has no encryption option"));
  return *encryption;
}

}  // namespace tavolk::sqlserver
