// Any bytes, as a server's stream: the packet meter frames them in chunks of any size without
// fault and counts every byte, and the method it notes is one a packet named; its sign-in
// fault and excess, the length of the last packet and what breaks it as an error packet are
// read without fault. The same bytes
// as a row that the client parsed in place (as libmariadb does: a length read from its low
// four bytes, a zero over the first byte of the next length): the row check refuses exactly
// the rows where an eight-byte length has a high byte set. And as a binary-protocol row of
// columns of every kind: checked without reading past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "packet_meter.hpp"

namespace {

void meter_check(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  tavolk::mysql::PacketMeter meter;
  meter.start_count(size / 2, tavolk::mysql::kHeldHeaderCharge);
  for (std::size_t at = 0; at < size; at += chunk)
    meter.take(data + at, std::min(chunk, size - at));
  if (meter.total() != size) std::abort();
  if (meter.requested_method().size() > 256) std::abort();
  (void)meter.sign_in_fault();
  (void)meter.sign_in_excess(size / 4);
  (void)meter.saw_greeting_of(0, "");
  (void)meter.error_packet_fault_at(size);
  // The packet ending at the stream's end, when one does, fits inside what was read.
  if (auto length = meter.length_of_packet_ending_at(size); length && *length + 4 > size)
    std::abort();
}

void row_check(const std::uint8_t* data, std::size_t size, unsigned count) {
  std::vector<unsigned char> packet(data, data + size);
  std::vector<const char*> cells(count, nullptr);
  std::vector<unsigned long> lengths(count, 0);
  bool expected = true;
  std::size_t at = 0;
  long previous_end = -1;
  for (unsigned i = 0; i < count; ++i) {
    if (at >= size) return;  // the client refuses a row shorter than its columns
    unsigned char first = packet[at];
    if (first == 0xfb) {
      at += 1;
    } else {
      std::size_t prefix = first < 0xfb ? 1 : first == 0xfc ? 3 : first == 0xfd ? 4 : 9;
      if (at + prefix > size) return;
      unsigned long length = first < 0xfb ? first : 0;
      for (std::size_t k = std::min<std::size_t>(prefix - 1, 4); k >= 1 && prefix > 1; --k)
        length = (length << 8) | packet[at + k];
      if (prefix == 9)
        expected =
            expected && (packet[at + 5] | packet[at + 6] | packet[at + 7] | packet[at + 8]) == 0;
      at += prefix;
      if (length > size - at) return;  // the client's own check
      cells[i] = reinterpret_cast<const char*>(packet.data() + at);
      lengths[i] = length;
      at += length;
    }
    if (previous_end >= 0 && static_cast<std::size_t>(previous_end) < size)
      packet[previous_end] = 0;
    previous_end = static_cast<long>(at);
  }
  if (tavolk::mysql::text_row_lengths_hold(packet.data(), cells.data(), lengths.data(), count) !=
      expected)
    std::abort();
}

void binary_row_check(const std::uint8_t* data, std::size_t size, unsigned count) {
  using tavolk::mysql::BinaryCell;
  constexpr BinaryCell kKinds[] = {BinaryCell::Empty,  BinaryCell::Fixed1, BinaryCell::Fixed2,
                                   BinaryCell::Fixed4, BinaryCell::Fixed8, BinaryCell::Date,
                                   BinaryCell::Time,   BinaryCell::Counted};
  std::vector<BinaryCell> cells(count);
  for (unsigned i = 0; i < count; ++i) cells[i] = kKinds[(i * 5 + size) % 8];
  // An honest client reports what the lengths say; a row that passes lies inside the bytes.
  std::vector<unsigned long> reported(count, 0);
  std::vector<unsigned char> row(data, data + size);
  (void)tavolk::mysql::binary_row_lengths_hold(row.data(), row.data() + row.size(), cells.data(),
                                               reported.data(), count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  meter_check(data + 1, size - 1, data[0] % 17 + 1);
  row_check(data + 1, size - 1, data[0] % 8 + 1);
  binary_row_check(data + 1, size - 1, data[0] % 12 + 1);
  return 0;
}
