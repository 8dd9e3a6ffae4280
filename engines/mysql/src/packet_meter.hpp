// What one connection reads from its server, packet by packet, as the client's read hook
// hands it over (after TLS, before the client parses it). libmariadb reads a whole reply
// header — every column definition of a result, every parameter of a prepared statement —
// into memory before it returns, with no limit of its own; the meter counts what such a reply
// makes the client hold while it arrives, so that the connection can be cut the moment a
// count passes its limit. While signing in it also notes the sign-in method the server asks
// for, which the client's own refusal does not name reliably.
//
// Thread safety: a plain value, used by the one thread that drives its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tavolk::mysql {

// How a count charges what arrives: each byte `per_byte` times, each packet `per_packet`
// bytes on top.
struct PacketCharge {
  std::size_t per_byte = 1;
  std::size_t per_packet = 0;
};

// A reply header the client keeps: a copy of each packet and its unpacked form, and a few
// hundred bytes of bookkeeping per column.
inline constexpr PacketCharge kHeldHeaderCharge{2, 256};
// Rows stream: the client holds only the packet it stands on.
inline constexpr PacketCharge kStreamedCharge{1, 0};

class PacketMeter {
 public:
  // Bytes the client read, in the order it read them.
  void take(const unsigned char* bytes, std::size_t size);
  // A read that failed or met the end of the stream.
  void take_failed_read() { read_failed_ = true; }

  // Starts a new count with its limit; what arrives from now on is charged to it.
  void start_count(std::size_t limit, PacketCharge charge);
  std::size_t charged() const { return charged_; }
  bool over_limit() const { return charged_ > limit_; }
  // Every byte read since the meter was made.
  std::uint64_t total() const { return total_; }

  // The sign-in method the server named last: in its greeting, or in a request to switch.
  // Kept until `end_sign_in`.
  const std::string& requested_method() const { return method_; }
  void end_sign_in() { signing_in_ = false; }
  bool signing_in() const { return signing_in_; }
  // Whether the greeting the meter saw is the one the client parsed: the same connection id,
  // and a version text that ends with the client's (which drops a "5.5.5-" prefix). What
  // proves that the read hook sees the bytes the client reads.
  bool saw_greeting_of(std::uint32_t connection_id, std::string_view version) const;
  // What was wrong with the last packet of the sign-in, when the server broke the protocol
  // there ("its OK packet is cut short"); nothing when it was well formed, when a read failed
  // after it (the network's fault, not the server's) or when a packet is still arriving.
  std::optional<std::string> sign_in_fault() const;

  // What made the sign-in read past `limit`: a packet announced longer than that, or requests
  // to switch methods without end; nothing when it read no more.
  std::optional<std::string> sign_in_excess(std::size_t limit) const;

  // The payload length of the packet (several, when one is continued in the next) whose last
  // byte is the `offset`th byte read since the meter was made, if it ended within the last
  // kRecentBytes read: where a packet the client stands on ends, which the client keeps
  // nowhere.
  std::optional<std::size_t> length_of_packet_ending_at(std::uint64_t offset) const;
  // What breaks the protocol in that packet when it is an error packet (0xFF): one cut short,
  // or without the SQLSTATE every error carries once signed in. A row whose first cell's
  // length is 0xFF reads as such a packet. Nothing for any other packet.
  std::optional<std::string> error_packet_fault_at(std::uint64_t offset) const;
  static constexpr std::uint64_t kRecentBytes = 64u << 10;

 private:
  void begin_packet(std::size_t length, std::uint64_t offset);
  void end_packet(std::uint64_t offset);

  // Framing: the header being read, then how much of the payload is left.
  unsigned char header_[4] = {};
  std::size_t header_filled_ = 0;
  std::size_t payload_left_ = 0;
  bool in_payload_ = false;

  std::size_t limit_ = static_cast<std::size_t>(-1);
  PacketCharge charge_;
  std::size_t charged_ = 0;
  std::uint64_t total_ = 0;

  bool signing_in_ = true;
  bool greeted_ = false;
  std::string start_;  // the first bytes of the packet being read, while signing in
  std::string method_;
  std::optional<std::uint32_t> greeting_id_;
  std::string greeting_version_;
  std::size_t packet_length_ = 0;
  bool continued_ = false;                 // the last packet was full: the next one continues it
  std::optional<std::string> last_fault_;  // of the last sign-in packet
  bool read_failed_ = false;               // since the last packet ended

  // The first bytes of each packet: an error packet's marker, code, "#" and SQLSTATE.
  static constexpr std::size_t kLeadBytes = 9;
  unsigned char lead_[kLeadBytes] = {};
  std::size_t lead_size_ = 0;
  std::size_t largest_sign_in_packet_ = 0;  // as announced by its header
  std::size_t switch_requests_ = 0;

  struct Ended {
    std::uint64_t offset;    // one past its last byte
    std::size_t length;      // with the packets it continues
    std::size_t own_length;  // of this packet alone
    unsigned char lead[kLeadBytes];
    std::size_t lead_size;
  };
  std::deque<Ended> recent_;
};

// What breaks the protocol in a packet of the sign-in whose first bytes (up to 256) are
// `start` and whose payload is `length` bytes: the greeting (the first packet) or a later
// reply; nothing when it is well formed.
std::optional<std::string> sign_in_packet_fault(std::string_view start, std::size_t length,
                                                bool greeting);

// The sign-in method a server packet names, when it is a greeting (the first packet of a
// connection) or a request to switch methods; empty for anything else.
std::string sign_in_method_of(std::string_view payload, bool greeting);

// Whether a text-protocol row as libmariadb parsed it in place matches the lengths its packet
// claims. The client reads only the low four bytes of an eight-byte length, so a cell that
// claims 2^62 bytes inside a 12-byte packet would pass as empty: a cell preceded by the
// eight-byte form must have its high four bytes zero (no packet holds 4 GiB). `packet` is the
// row's first byte; the client puts each cell right after its length and writes a zero over
// the first byte of the next length once it has read it, so the lengths themselves are gone
// and the cells' places tell the size of each.
bool text_row_lengths_hold(const unsigned char* packet, const char* const* cells,
                           const unsigned long* lengths, unsigned count);

// How one column of a binary-protocol row (Safe Mode's prepared statement) is written:
// nothing, fixed widths, a date or time behind a one-byte length, or bytes behind a length.
enum class BinaryCell { Empty, Fixed1, Fixed2, Fixed4, Fixed8, Date, Time, Counted };

// Whether a binary-protocol row (a header byte, the NULL bitmap, the values) lies between
// `row` and `end` with lengths a date or time can have, and each counted cell's length equals
// what the client reports for it (`reported`). The client reports a cell whose length runs
// past its packet as empty.
bool binary_row_lengths_hold(const unsigned char* row, const unsigned char* end,
                             const BinaryCell* cells, const unsigned long* reported,
                             unsigned count);

}  // namespace tavolk::mysql
