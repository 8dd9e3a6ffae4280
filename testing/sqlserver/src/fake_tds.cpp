#include "tavolk/testing/fake_tds.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavolk::testing {
namespace tds {
namespace {

void put_u8(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xFF));
}
void put_u16(std::string& out, unsigned value) {
  put_u8(out, value);
  put_u8(out, value >> 8);
}
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) put_u8(out, value >> (8 * i));
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) put_u8(out, static_cast<unsigned>(value >> (8 * i)));
}
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) put_u8(out, static_cast<unsigned>(value >> (8 * i)));
}

std::string utf16(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code;
    int extra;
    if (byte < 0x80) {
      code = byte;
      extra = 0;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F;
      extra = 1;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F;
      extra = 2;
    } else {
      code = byte & 0x07;
      extra = 3;
    }
    for (int k = 1; k <= extra; ++k)
      code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      put_u16(out, 0xD800 + (code >> 10));
      put_u16(out, 0xDC00 + (code & 0x3FF));
    } else {
      put_u16(out, code);
    }
  }
  return out;
}

std::string from_utf16(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t code =
        static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t low =
          static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::string b_varchar(std::string_view utf8) {
  std::string text = utf16(utf8);
  std::string out;
  put_u8(out, static_cast<unsigned>(text.size() / 2));
  return out + text;
}
std::string us_varchar(std::string_view utf8) {
  std::string text = utf16(utf8);
  std::string out;
  put_u16(out, static_cast<unsigned>(text.size() / 2));
  return out + text;
}

Column column(std::string name, std::initializer_list<unsigned> bytes, std::string extra = "") {
  std::string info;
  for (unsigned b : bytes) put_u8(info, b);
  return Column{std::move(name), info + extra};
}

std::int64_t days_since_1(int year, int month, int day) {
  std::int64_t y = year;
  y -= month <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(month > 2 ? month - 3 : month + 9) + 2) / 5 +
                       static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 719162;
}

int time_length(std::uint8_t scale) {
  return scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
}

std::string done_token(unsigned token, std::uint16_t status, std::uint64_t rows) {
  std::string out;
  put_u8(out, token);
  put_u16(out, status);
  put_u16(out, 0xC1);  // SELECT
  put_u64(out, rows);
  return out;
}

}  // namespace

std::string collation_cp1252() {
  return std::string("\x09\x04\xD0\x00\x34", 5);
}
std::string collation_utf8() {
  // Latin1_General_100_CI_AS_SC_UTF8: LCID 0x409 with the UTF-8 flag.
  return std::string("\x09\x04\xD0\x04\x00", 5);
}
std::string collation_cyrillic() {
  return std::string("\x19\x04\xD0\x00\x00", 5);
}

Column tinyint(std::string name) {
  return column(std::move(name), {0x26, 1});
}
Column smallint(std::string name) {
  return column(std::move(name), {0x26, 2});
}
Column int_(std::string name) {
  return column(std::move(name), {0x26, 4});
}
Column bigint(std::string name) {
  return column(std::move(name), {0x26, 8});
}
Column real(std::string name) {
  return column(std::move(name), {0x6D, 4});
}
Column float_(std::string name) {
  return column(std::move(name), {0x6D, 8});
}
Column money(std::string name) {
  return column(std::move(name), {0x6E, 8});
}
Column smallmoney(std::string name) {
  return column(std::move(name), {0x6E, 4});
}
Column bit(std::string name) {
  return column(std::move(name), {0x68, 1});
}
Column varchar(std::string name, std::uint16_t length, std::string collation) {
  std::string info;
  put_u8(info, 0xA7);
  put_u16(info, length);
  return Column{std::move(name), info + collation};
}
Column varchar_max(std::string name) {
  return varchar(std::move(name), 0xFFFF);
}
Column nvarchar(std::string name, std::uint16_t length) {
  std::string info;
  put_u8(info, 0xE7);
  put_u16(info, length);
  return Column{std::move(name), info + collation_cp1252()};
}
Column nvarchar_max(std::string name) {
  return nvarchar(std::move(name), 0xFFFF);
}
Column text(std::string name) {
  std::string info;
  put_u8(info, 0x23);
  put_u32(info, 0x7FFFFFFF);
  info += collation_cp1252();
  put_u8(info, 1);
  info += us_varchar("notes");
  return Column{std::move(name), info};
}
Column ntext(std::string name) {
  std::string info;
  put_u8(info, 0x63);
  put_u32(info, 0x7FFFFFFE);
  info += collation_cp1252();
  put_u8(info, 1);
  info += us_varchar("notes");
  return Column{std::move(name), info};
}
Column image(std::string name) {
  std::string info;
  put_u8(info, 0x22);
  put_u32(info, 0x7FFFFFFF);
  put_u8(info, 1);
  info += us_varchar("notes");
  return Column{std::move(name), info};
}
Column uniqueidentifier(std::string name) {
  return column(std::move(name), {0x24, 16});
}
Column varbinary(std::string name, std::uint16_t length) {
  std::string info;
  put_u8(info, 0xA5);
  put_u16(info, length);
  return Column{std::move(name), info};
}
Column varbinary_max(std::string name) {
  return varbinary(std::move(name), 0xFFFF);
}
Column decimal(std::string name, std::uint8_t precision, std::uint8_t scale) {
  unsigned length = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
  return column(std::move(name), {0x6A, length, precision, scale});
}
Column xml(std::string name) {
  return column(std::move(name), {0xF1, 0});
}
Column datetime(std::string name) {
  return column(std::move(name), {0x6F, 8});
}
Column smalldatetime(std::string name) {
  return column(std::move(name), {0x6F, 4});
}
Column time(std::string name, std::uint8_t scale) {
  return column(std::move(name), {0x29, scale});
}
Column date(std::string name) {
  return column(std::move(name), {0x28});
}
Column datetime2(std::string name, std::uint8_t scale) {
  return column(std::move(name), {0x2A, scale});
}
Column datetimeoffset(std::string name, std::uint8_t scale) {
  return column(std::move(name), {0x2B, scale});
}
Column sql_variant(std::string name) {
  std::string info;
  put_u8(info, 0x62);
  put_u32(info, 8016);
  return Column{std::move(name), info};
}
Column fixed_int(std::string name) {
  return column(std::move(name), {0x38});
}
Column fixed_float(std::string name) {
  return column(std::move(name), {0x3E});
}
Column fixed_money(std::string name) {
  return column(std::move(name), {0x3C});
}
Column fixed_datetime(std::string name) {
  return column(std::move(name), {0x3D});
}

namespace value {
std::string null_bytelen() {
  return std::string(1, '\0');
}
std::string null_ushort() {
  return std::string("\xFF\xFF", 2);
}
std::string null_plp() {
  return std::string(8, '\xFF');
}
std::string null_text() {
  return std::string(1, '\0');
}
std::string null_variant() {
  return std::string(4, '\0');
}
std::string intn(std::int64_t value, int size) {
  std::string out;
  put_u8(out, static_cast<unsigned>(size));
  put_le(out, static_cast<std::uint64_t>(value), size);
  return out;
}
std::string floatn(double value, int size) {
  std::string out;
  put_u8(out, static_cast<unsigned>(size));
  if (size == 4) {
    float f = static_cast<float>(value);
    std::uint32_t raw;
    std::memcpy(&raw, &f, 4);
    put_u32(out, raw);
  } else {
    std::uint64_t raw;
    std::memcpy(&raw, &value, 8);
    put_u64(out, raw);
  }
  return out;
}
std::string moneyn(std::int64_t ten_thousandths, int size) {
  std::string out;
  put_u8(out, static_cast<unsigned>(size));
  if (size == 4) {
    put_u32(out, static_cast<std::uint32_t>(ten_thousandths));
  } else {
    auto raw = static_cast<std::uint64_t>(ten_thousandths);
    put_u32(out, static_cast<std::uint32_t>(raw >> 32));
    put_u32(out, static_cast<std::uint32_t>(raw));
  }
  return out;
}
std::string bitn(bool value) {
  return std::string("\x01", 1) + (value ? '\x01' : '\0');
}
std::string varchar(std::string_view bytes) {
  std::string out;
  put_u16(out, static_cast<unsigned>(bytes.size()));
  return out + std::string(bytes);
}
std::string nvarchar(std::string_view utf8) {
  return varchar(utf16(utf8));
}
std::string plp_bytes(std::string_view bytes, std::size_t chunk) {
  std::string out;
  put_u64(out, bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    auto part = bytes.substr(i, chunk);
    put_u32(out, static_cast<std::uint32_t>(part.size()));
    out += part;
  }
  put_u32(out, 0);
  return out;
}
std::string plp_utf16(std::string_view utf8, std::size_t chunk) {
  return plp_bytes(utf16(utf8), chunk);
}
std::string text_value(std::string_view bytes) {
  std::string out;
  put_u8(out, 16);
  out.append(16, '\x11');  // text pointer
  out.append(8, '\x22');   // timestamp
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  return out + std::string(bytes);
}
std::string ntext_value(std::string_view utf8) {
  return text_value(utf16(utf8));
}
std::string guid(std::string_view text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex.push_back(c);
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i)
    bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out(1, '\x10');
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(bytes[kOrder[i]]));
  return out;
}
std::string varbinary(std::string_view bytes) {
  return varchar(bytes);
}
std::string decimal(__int128 value, std::uint8_t precision) {
  int length = precision <= 9 ? 4 : precision <= 19 ? 8 : precision <= 28 ? 12 : 16;
  std::string out;
  put_u8(out, static_cast<unsigned>(length + 1));
  put_u8(out, value < 0 ? 0 : 1);
  unsigned __int128 magnitude =
      value < 0 ? static_cast<unsigned __int128>(-value) : static_cast<unsigned __int128>(value);
  for (int i = 0; i < length; ++i) put_u8(out, static_cast<unsigned>(magnitude >> (8 * i) & 0xFF));
  return out;
}
std::string datetime(int year, int month, int day, int hour, int minute, int second, int ticks300) {
  std::string out(1, '\x08');
  auto days = days_since_1(year, month, day) - days_since_1(1900, 1, 1);
  put_u32(out, static_cast<std::uint32_t>(days));
  put_u32(out, static_cast<std::uint32_t>((hour * 3600 + minute * 60 + second) * 300 + ticks300));
  return out;
}
std::string smalldatetime(int year, int month, int day, int hour, int minute) {
  std::string out(1, '\x04');
  put_u16(out, static_cast<unsigned>(days_since_1(year, month, day) - days_since_1(1900, 1, 1)));
  put_u16(out, static_cast<unsigned>(hour * 60 + minute));
  return out;
}
std::string time(std::uint64_t units, std::uint8_t scale) {
  std::string out;
  put_u8(out, static_cast<unsigned>(time_length(scale)));
  put_le(out, units, time_length(scale));
  return out;
}
std::string date(int year, int month, int day) {
  std::string out(1, '\x03');
  put_le(out, static_cast<std::uint64_t>(days_since_1(year, month, day)), 3);
  return out;
}
std::string datetime2(int year, int month, int day, std::uint64_t units, std::uint8_t scale) {
  std::string out;
  put_u8(out, static_cast<unsigned>(time_length(scale) + 3));
  put_le(out, units, time_length(scale));
  put_le(out, static_cast<std::uint64_t>(days_since_1(year, month, day)), 3);
  return out;
}
std::string datetimeoffset(int year, int month, int day, std::uint64_t units, std::uint8_t scale,
                           std::int16_t offset_minutes) {
  std::string out;
  put_u8(out, static_cast<unsigned>(time_length(scale) + 5));
  put_le(out, units, time_length(scale));
  put_le(out, static_cast<std::uint64_t>(days_since_1(year, month, day)), 3);
  put_u16(out, static_cast<std::uint16_t>(offset_minutes));
  return out;
}
std::string variant_int(std::int32_t value) {
  std::string out;
  put_u32(out, 6);
  put_u8(out, 0x38);
  put_u8(out, 0);
  put_u32(out, static_cast<std::uint32_t>(value));
  return out;
}
std::string variant_nvarchar(std::string_view utf8) {
  std::string text = utf16(utf8);
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(2 + 7 + text.size()));
  put_u8(out, 0xE7);
  put_u8(out, 7);
  out += collation_cp1252();
  put_u16(out, 8000);
  return out + text;
}
std::string fixed_int(std::int32_t value) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(value));
  return out;
}
std::string fixed_float(double value) {
  return floatn(value, 8).substr(1);
}
std::string fixed_money(std::int64_t ten_thousandths) {
  return moneyn(ten_thousandths, 8).substr(1);
}
}  // namespace value

std::string colmetadata(const std::vector<Column>& columns) {
  std::string out;
  put_u8(out, 0x81);
  put_u16(out, static_cast<unsigned>(columns.size()));
  for (const auto& c : columns) {
    put_u32(out, 0);       // user type
    put_u16(out, 0x0009);  // nullable, updatable unknown
    out += c.type_info;
    out += b_varchar(c.name);
  }
  return out;
}
std::string row(const std::vector<std::string>& values) {
  std::string out(1, '\xD1');
  for (const auto& v : values) out += v;
  return out;
}
std::string nbcrow(const std::vector<bool>& nulls, const std::vector<std::string>& values) {
  std::string out(1, '\xD2');
  std::string bitmap((nulls.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < nulls.size(); ++i)
    if (nulls[i]) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | 1 << (i % 8));
  out += bitmap;
  for (const auto& v : values) out += v;
  return out;
}
std::string done(std::uint16_t status, std::uint64_t rows) {
  return done_token(0xFD, status, rows);
}
std::string done_in_proc(std::uint16_t status, std::uint64_t rows) {
  return done_token(0xFF, status, rows);
}
std::string done_proc(std::uint16_t status, std::uint64_t rows) {
  return done_token(0xFE, status, rows);
}
std::string error_like(unsigned token, std::int32_t number, std::uint8_t state, std::uint8_t klass,
                       std::string_view message, std::string_view server,
                       std::string_view procedure, std::uint32_t line) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(number));
  put_u8(body, state);
  put_u8(body, klass);
  body += us_varchar(message);
  body += b_varchar(server);
  body += b_varchar(procedure);
  put_u32(body, line);
  std::string out;
  put_u8(out, token);
  put_u16(out, static_cast<unsigned>(body.size()));
  return out + body;
}
std::string error(std::int32_t number, std::uint8_t state, std::uint8_t klass,
                  std::string_view message, std::string_view server, std::string_view procedure,
                  std::uint32_t line) {
  return error_like(0xAA, number, state, klass, message, server, procedure, line);
}
std::string info(std::int32_t number, std::string_view message) {
  return error_like(0xAB, number, 1, 0, message, "fakesql", "", 1);
}
std::string order(std::uint16_t column_number) {
  std::string out(1, '\xA9');
  put_u16(out, 2);
  put_u16(out, column_number);
  return out;
}
std::string return_status(std::int32_t value) {
  std::string out(1, '\x79');
  put_u32(out, static_cast<std::uint32_t>(value));
  return out;
}
std::string env_change(unsigned type, std::string_view new_value, std::string_view old_value) {
  std::string body;
  put_u8(body, type);
  body += b_varchar(new_value);
  body += b_varchar(old_value);
  std::string out(1, '\xE3');
  put_u16(out, static_cast<unsigned>(body.size()));
  return out + body;
}
std::string env_database(std::string_view name) {
  return env_change(1, name, "master");
}

}  // namespace tds

// ---- the server ----------------------------------------------------------------------------

struct FakeTdsServer::State {
  Options options;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread accept_thread;
  SSL_CTX* tls = nullptr;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, FakeTdsReply> replies;
  FakeTdsServer::Script script;
  std::vector<std::string> batches;
  std::size_t attentions = 0;
  std::size_t connections = 0;
  std::size_t refused = 0;
  std::optional<std::uint8_t> client_encryption;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
  std::vector<std::thread> workers;
};

namespace {

constexpr std::size_t kPacketSize = 4096;

class Peer {
 public:
  Peer(FakeTdsServer::State& state, std::shared_ptr<asio::ip::tcp::socket> socket, SSL_CTX* context)
      : state_(state), socket_(std::move(socket)), context_(context) {}
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
  }

  // Raw socket reads feed the TLS session while it is active.
  std::string read_bytes() {
    char buffer[16384];
    if (!tls_active_) {
      std::size_t n = socket_->read_some(asio::buffer(buffer));
      return std::string(buffer, n);
    }
    for (;;) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
      int error = SSL_get_error(ssl_, n);
      if (error != SSL_ERROR_WANT_READ) throw std::runtime_error("TLS read failed");
      std::size_t got = socket_->read_some(asio::buffer(buffer));
      BIO_write(SSL_get_rbio(ssl_), buffer, static_cast<int>(got));
    }
  }

  void write_bytes(std::string_view bytes) {
    if (!tls_active_) {
      asio::write(*socket_, asio::buffer(bytes.data(), bytes.size()));
      return;
    }
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    flush_tls();
  }

  struct Packet {
    std::uint8_t type;
    std::uint8_t status;
    std::string payload;
  };

  Packet read_packet() {
    while (input_.size() < 8) input_ += read_bytes();
    std::size_t length =
        static_cast<unsigned char>(input_[2]) << 8 | static_cast<unsigned char>(input_[3]);
    if (length < 8) throw std::runtime_error("bad packet");
    while (input_.size() < length) input_ += read_bytes();
    Packet packet{static_cast<std::uint8_t>(input_[0]), static_cast<std::uint8_t>(input_[1]),
                  input_.substr(8, length - 8)};
    input_.erase(0, length);
    return packet;
  }

  // A whole message; an Attention met on the way is returned as such.
  Packet read_message() {
    Packet message = read_packet();
    while (!(message.status & 1) && message.type != 6) {
      Packet next = read_packet();
      message.payload += next.payload;
      message.status = next.status;
    }
    return message;
  }

  std::string packets(std::uint8_t type, std::string_view payload, bool last = true) {
    std::optional<std::size_t> split;
    {
      std::lock_guard lock(state_.mutex);
      split = state_.options.split_at;
    }
    std::string out;
    std::size_t offset = 0;
    do {
      std::size_t part = std::min(kPacketSize - 8, payload.size() - offset);
      if (split && *split > offset && *split < offset + part) part = *split - offset;
      bool end = last && offset + part == payload.size();
      std::size_t length = part + 8;
      out.push_back(static_cast<char>(type));
      out.push_back(static_cast<char>(end ? 1 : 0));
      out.push_back(static_cast<char>(length >> 8));
      out.push_back(static_cast<char>(length & 0xFF));
      out.append("\0\0", 2);
      out.push_back(static_cast<char>(packet_id_++));
      out.push_back('\0');
      out.append(payload.substr(offset, part));
      offset += part;
    } while (offset < payload.size());
    return out;
  }

  void send(std::uint8_t type, std::string_view payload, bool last = true) {
    // Large answers go out in slices so the socket's buffer never has to hold them whole.
    std::string all = packets(type, payload, last);
    for (std::size_t i = 0; i < all.size(); i += 65536)
      write_bytes(std::string_view(all).substr(i, 65536));
  }

  void flush_tls() {
    char buffer[16384];
    int n;
    while ((n = BIO_read(SSL_get_wbio(ssl_), buffer, sizeof buffer)) > 0)
      asio::write(*socket_, asio::buffer(buffer, static_cast<std::size_t>(n)));
  }

  std::string take_tls_output() {
    std::string out;
    char buffer[16384];
    int n;
    while ((n = BIO_read(SSL_get_wbio(ssl_), buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  // The server side of the handshake, its records inside pre-login packets.
  bool tls_handshake() {
    ssl_ = SSL_new(context_);
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
    for (;;) {
      Packet packet = read_message();
      if (packet.type != 0x12) return false;
      BIO_write(SSL_get_rbio(ssl_), packet.payload.data(), static_cast<int>(packet.payload.size()));
      int result = SSL_do_handshake(ssl_);
      std::string out = take_tls_output();
      if (!out.empty()) send(0x12, out);
      if (result == 1) return true;
      int error = SSL_get_error(ssl_, result);
      if (error != SSL_ERROR_WANT_READ) return false;
    }
  }

  void start_tls() { tls_active_ = true; }
  void stop_tls() { tls_active_ = false; }
  bool tls_active() const { return tls_active_; }

 private:
  FakeTdsServer::State& state_;
  std::shared_ptr<asio::ip::tcp::socket> socket_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  bool tls_active_ = false;
  std::string input_;
  std::uint8_t packet_id_ = 1;
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string login_ack(std::string_view server) {
  std::string body;
  body.push_back('\x01');              // T-SQL
  body.append("\x74\x00\x00\x04", 4);  // TDS 7.4, high byte first
  std::string name = "Microsoft SQL Server";
  std::string name16;
  for (char c : name) {
    name16.push_back(c);
    name16.push_back('\0');
  }
  body.push_back(static_cast<char>(name.size()));
  body += name16;
  body.append("\x10\x00\x10\x00", 4);  // 16.0.4096
  (void)server;
  std::string out(1, '\xAD');
  out.push_back(static_cast<char>(body.size() & 0xFF));
  out.push_back(static_cast<char>(body.size() >> 8));
  return out + body;
}

std::string env_packet_size() {
  std::string body;
  body.push_back('\x04');
  const std::string size = "4096";
  body.push_back(static_cast<char>(size.size()));
  for (char c : size) {
    body.push_back(c);
    body.push_back('\0');
  }
  body.push_back(static_cast<char>(size.size()));
  for (char c : size) {
    body.push_back(c);
    body.push_back('\0');
  }
  std::string out(1, '\xE3');
  out.push_back(static_cast<char>(body.size() & 0xFF));
  out.push_back(static_cast<char>(body.size() >> 8));
  return out + body;
}

std::string env_collation() {
  std::string body;
  body.push_back('\x07');
  body.push_back('\x05');
  body += tds::collation_cp1252();
  body.push_back('\0');
  std::string out(1, '\xE3');
  out.push_back(static_cast<char>(body.size() & 0xFF));
  out.push_back(static_cast<char>(body.size() >> 8));
  return out + body;
}

void serve(FakeTdsServer::State& state, std::shared_ptr<asio::ip::tcp::socket> socket) {
  auto& options = state.options;
  Peer peer(state, socket, state.tls);
  // Pre-login.
  auto prelogin = peer.read_message();
  if (prelogin.type != 0x12) return;
  std::uint8_t client_encryption = 0;
  for (std::size_t i = 0; i + 5 <= prelogin.payload.size() && prelogin.payload[i] != '\xFF';
       i += 5) {
    std::size_t at = static_cast<unsigned char>(prelogin.payload[i + 1]) << 8 |
                     static_cast<unsigned char>(prelogin.payload[i + 2]);
    if (prelogin.payload[i] == 1 && at < prelogin.payload.size())
      client_encryption = static_cast<std::uint8_t>(prelogin.payload[at]);
  }
  {
    std::lock_guard lock(state.mutex);
    state.client_encryption = client_encryption;
  }
  bool stall = false;
  {
    std::lock_guard lock(state.mutex);
    stall = options.stall_prelogin;
  }
  if (stall) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.stopping; });
    return;
  }
  std::uint8_t answer = 0;
  switch (options.encryption) {
    case FakeTdsServer::Encryption::NotSupported: answer = 2; break;
    case FakeTdsServer::Encryption::Off:
      answer = client_encryption == 3 || client_encryption == 1 ? 1 : 0;
      break;
    case FakeTdsServer::Encryption::On: answer = 1; break;
    case FakeTdsServer::Encryption::Required: answer = 3; break;
  }
  std::string reply;
  std::string data = std::string("\x10\x00\x10\x00\x00\x00", 6) + static_cast<char>(answer) + '\0' +
                     std::string(1, '\0');
  // VERSION at 16 (6 bytes), ENCRYPTION at 22, INSTOPT at 23, MARS at 24; terminator at 15.
  reply += std::string("\x00\x00\x10\x00\x06", 5);
  reply += std::string("\x01\x00\x16\x00\x01", 5);
  reply += std::string("\x02\x00\x17\x00\x01", 5);
  reply += '\xFF';
  reply += std::string("\x10\x00\x10\x00\x00\x00", 6) + static_cast<char>(answer) + '\0';
  (void)data;
  peer.send(0x04, reply);
  if (answer == 2 && client_encryption != 2) {
    // The client must not go on; whatever it sends next ends the connection.
    return;
  }
  const bool encrypt_login = answer != 2;
  const bool whole_session = answer == 1 || answer == 3;
  if (encrypt_login) {
    if (!peer.tls_handshake()) return;
    peer.start_tls();
  }
  // Login7.
  auto login = peer.read_message();
  if (login.type != 0x10) return;
  if (!whole_session) peer.stop_tls();
  const std::string& p = login.payload;
  auto field = [&](std::size_t index) {
    std::size_t at = 36 + index * 4;
    std::size_t offset = static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1])
                                                                 << 8;
    std::size_t count =
        static_cast<unsigned char>(p[at + 2]) | static_cast<unsigned char>(p[at + 3]) << 8;
    return p.substr(offset, count * 2);
  };
  std::string user = tds::from_utf16(field(1));
  std::string password_bytes = field(2);
  for (char& byte : password_bytes) {
    auto b = static_cast<unsigned char>(byte) ^ 0xA5;
    byte = static_cast<char>((b << 4 | b >> 4) & 0xFF);
  }
  std::string password = tds::from_utf16(password_bytes);
  std::string database = tds::from_utf16(field(8));
  if (user != options.user || password != options.password) {
    {
      std::lock_guard lock(state.mutex);
      ++state.refused;
    }
    peer.send(0x04, tds::error(18456, 1, 14, "Login failed for user '" + user + "'.",
                               options.server_name, "", 1) +
                        tds::done(tds::kDoneError));
    return;
  }
  peer.send(0x04, tds::env_database(database.empty() ? "master" : database) + env_collation() +
                      login_ack(options.server_name) + env_packet_size() + tds::done());

  bool answer_running = false;  // a stalled answer whose message has not ended
  std::string completion;       // what the stalled answer still owes before its DONE
  for (;;) {
    auto message = peer.read_message();
    if (message.type == 6) {
      {
        std::lock_guard lock(state.mutex);
        ++state.attentions;
        state.changed.notify_all();
      }
      bool ignore = false;
      {
        std::lock_guard lock(state.mutex);
        ignore = options.ignore_attention;
      }
      if (ignore) continue;
      // As a server does: the running answer ends first, then the acknowledgement comes as a
      // message of its own.
      if (answer_running) peer.send(0x04, completion + tds::done());
      answer_running = false;
      std::string acknowledgement;
      {
        std::lock_guard lock(state.mutex);
        acknowledgement = options.attention_reply;
      }
      peer.send(0x04, acknowledgement);
      continue;
    }
    if (message.type != 0x01) return;
    std::uint32_t headers =
        static_cast<unsigned char>(message.payload[0]) |
        static_cast<unsigned char>(message.payload[1]) << 8 |
        static_cast<unsigned char>(message.payload[2]) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(message.payload[3])) << 24;
    if (headers > message.payload.size()) return;
    std::string sql = tds::from_utf16(std::string_view(message.payload).substr(headers));
    std::optional<FakeTdsReply> scripted;
    FakeTdsServer::Script script;
    {
      std::lock_guard lock(state.mutex);
      state.batches.push_back(sql);
      if (auto found = state.replies.find(sql); found != state.replies.end())
        scripted = found->second;
      else
        script = state.script;
    }
    if (!scripted && script) scripted = script(sql);
    if (!scripted) {
      if (upper(sql).rfind("SET ", 0) == 0) {
        if (options.fail_prelude && sql.find("QUERY_GOVERNOR_COST_LIMIT") != std::string::npos) {
          peer.send(0x04,
                    tds::error(15143, 1, 16, "'QUERY_GOVERNOR_COST_LIMIT' is not a valid option.",
                               options.server_name, "", 1) +
                        tds::done(tds::kDoneError));
        } else {
          peer.send(0x04, tds::done());
        }
      } else {
        peer.send(0x04, tds::error(2812, 62, 16, "Could not find stored procedure '" + sql + "'.",
                                   options.server_name, "", 1) +
                            tds::done(tds::kDoneError));
      }
      continue;
    }
    if (!scripted->stall) {
      peer.send(0x04, scripted->tokens);
      continue;
    }
    if (!scripted->tokens.empty()) peer.send(0x04, scripted->tokens, false);
    // The answer never ends; the next message must be an Attention.
    answer_running = true;
    completion = scripted->completion;
  }
}

}  // namespace

FakeTdsServer::FakeTdsServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.cert_file.empty()) {
    state_->tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(state_->tls, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(state_->tls, state_->options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state_->tls, state_->options.key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("fake TDS server: cannot load its certificate");
  }
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(state_->options.address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  State* state = state_.get();
  state_->accept_thread = std::thread([state] {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(state->io);
      std::error_code error;
      state->acceptor.accept(*socket, error);
      std::lock_guard lock(state->mutex);
      if (error || state->stopping) return;
      ++state->connections;
      state->sockets.push_back(socket);
      state->workers.emplace_back([state, socket] {
        try {
          serve(*state, socket);
        } catch (const std::exception&) {
          // The peer went away or spoke nonsense: the connection ends.
        }
        std::error_code ignored;
        socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      });
    }
  });
}

FakeTdsServer::~FakeTdsServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    std::error_code ignored;
    for (auto& socket : state_->sockets)
      socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  std::error_code ignored;
  // Wakes the accept call: a connection to ourselves, then the acceptor closes.
  {
    asio::ip::tcp::socket poke(state_->io);
    poke.connect(state_->acceptor.local_endpoint(), ignored);
  }
  state_->accept_thread.join();
  state_->acceptor.close(ignored);
  {
    std::lock_guard lock(state_->mutex);
    workers = std::move(state_->workers);
  }
  for (auto& worker : workers) worker.join();
  if (state_->tls) SSL_CTX_free(state_->tls);
}

std::uint16_t FakeTdsServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

void FakeTdsServer::set_stall_prelogin(bool stall) {
  std::lock_guard lock(state_->mutex);
  state_->options.stall_prelogin = stall;
}
void FakeTdsServer::set_ignore_attention(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->options.ignore_attention = ignore;
}

void FakeTdsServer::set_split_at(std::optional<std::size_t> offset) {
  std::lock_guard lock(state_->mutex);
  state_->options.split_at = offset;
}

void FakeTdsServer::reply(std::string sql, FakeTdsReply answer) {
  std::lock_guard lock(state_->mutex);
  state_->replies[std::move(sql)] = std::move(answer);
}

void FakeTdsServer::script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

std::vector<std::string> FakeTdsServer::batches() const {
  std::lock_guard lock(state_->mutex);
  return state_->batches;
}
std::size_t FakeTdsServer::attentions() const {
  std::lock_guard lock(state_->mutex);
  return state_->attentions;
}
std::size_t FakeTdsServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}
std::size_t FakeTdsServer::refused_logins() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}
std::optional<std::uint8_t> FakeTdsServer::last_client_encryption() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_encryption;
}

}  // namespace tavolk::testing
