#include "tds_client.hpp"

#include <iconv.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tavolk/core/error.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::sqlserver {
namespace {

// Packet types.
constexpr std::uint8_t kSqlBatch = 0x01;
constexpr std::uint8_t kTabularResult = 0x04;
constexpr std::uint8_t kAttention = 0x06;
constexpr std::uint8_t kLogin7 = 0x10;
constexpr std::uint8_t kPrelogin = 0x12;
constexpr std::uint8_t kStatusEom = 0x01;

// The largest packet TDS allows; a header claiming more is a protocol violation.
constexpr std::size_t kMaxPacketSize = 32767;
constexpr std::size_t kHeaderSize = 8;
// What Login7 asks for; an ENVCHANGE may change it.
constexpr std::uint32_t kRequestedPacketSize = 4096;

// Pre-login encryption answers.
constexpr std::uint8_t kEncryptOff = 0x00;
constexpr std::uint8_t kEncryptOn = 0x01;
constexpr std::uint8_t kEncryptNotSup = 0x02;
constexpr std::uint8_t kEncryptReq = 0x03;

// Tokens.
constexpr std::uint8_t kTokenColMetadata = 0x81;
constexpr std::uint8_t kTokenRow = 0xD1;
constexpr std::uint8_t kTokenNbcRow = 0xD2;
constexpr std::uint8_t kTokenDone = 0xFD;
constexpr std::uint8_t kTokenDoneProc = 0xFE;
constexpr std::uint8_t kTokenDoneInProc = 0xFF;
constexpr std::uint8_t kTokenError = 0xAA;
constexpr std::uint8_t kTokenInfo = 0xAB;
constexpr std::uint8_t kTokenEnvChange = 0xE3;
constexpr std::uint8_t kTokenLoginAck = 0xAD;
constexpr std::uint8_t kTokenOrder = 0xA9;
constexpr std::uint8_t kTokenReturnStatus = 0x79;
constexpr std::uint8_t kTokenColInfo = 0xA5;
constexpr std::uint8_t kTokenTabName = 0xA4;
constexpr std::uint8_t kTokenFeatureExtAck = 0xAE;

constexpr std::uint16_t kDoneAttention = 0x0020;

// Data types.
enum : std::uint8_t {
  kNull = 0x1F,
  kInt1 = 0x30,
  kBit = 0x32,
  kInt2 = 0x34,
  kInt4 = 0x38,
  kDateTim4 = 0x3A,
  kFlt4 = 0x3B,
  kMoney = 0x3C,
  kDateTime = 0x3D,
  kFlt8 = 0x3E,
  kMoney4 = 0x7A,
  kInt8 = 0x7F,
  kGuid = 0x24,
  kIntN = 0x26,
  kBitN = 0x68,
  kDecimalN = 0x6A,
  kNumericN = 0x6C,
  kFltN = 0x6D,
  kMoneyN = 0x6E,
  kDateTimeN = 0x6F,
  kDateN = 0x28,
  kTimeN = 0x29,
  kDateTime2N = 0x2A,
  kDateTimeOffsetN = 0x2B,
  kBigVarBinary = 0xA5,
  kBigVarChar = 0xA7,
  kBigBinary = 0xAD,
  kBigChar = 0xAF,
  kNVarChar = 0xE7,
  kNChar = 0xEF,
  kXml = 0xF1,
  kUdt = 0xF0,
  kText = 0x23,
  kImage = 0x22,
  kNText = 0x63,
  kVariant = 0x62,
};

std::int64_t days_1900() {
  return days_from_civil(1900, 1, 1);
}

// ---- text conversions ------------------------------------------------------------------

TdsResult<std::string> utf16_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
      std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF)
        return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
    }
    append_utf8(out, code);
  }
  return out;
}

TdsResult<std::string> utf8_to_utf16(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(TdsError{TdsError::Kind::Encoding, "UTF-8 error"});
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code;
    std::size_t extra;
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
    for (std::size_t k = 1; k <= extra; ++k)
      code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += extra + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}

// A code page of a collation, converted to UTF-8 through iconv.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(std::string name) : name_(std::move(name)) {}
  ~CodePageDecoder() {
    if (handle_ != reinterpret_cast<iconv_t>(-1)) iconv_close(handle_);
  }
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  TdsResult<std::string> decode(std::string_view bytes) {
    if (name_ == "UTF-8") {
      if (!is_valid_utf8(bytes)) return fail(TdsError{TdsError::Kind::Encoding, "UTF-8 error"});
      return std::string(bytes);
    }
    if (handle_ == reinterpret_cast<iconv_t>(-1)) {
      handle_ = iconv_open("UTF-8", name_.c_str());
      if (handle_ == reinterpret_cast<iconv_t>(-1))
        return fail(TdsError{TdsError::Kind::Encoding,
                             "Encoding error: code page " + name_ + " is unavailable"});
    }
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* put = out.data();
    std::size_t out_left = out.size();
    if (iconv(handle_, &in, &in_left, &put, &out_left) == static_cast<std::size_t>(-1))
      return fail(TdsError{TdsError::Kind::Encoding,
                           "Encoding error: text is not valid in code page " + name_});
    out.resize(out.size() - out_left);
    return out;
  }

 private:
  std::string name_;
  iconv_t handle_ = reinterpret_cast<iconv_t>(-1);
};

std::optional<std::string> code_page_of_sort_id(std::uint8_t sort_id) {
  if (sort_id >= 30 && sort_id <= 34) return "CP437";
  if ((sort_id >= 40 && sort_id <= 44) || sort_id == 49 || (sort_id >= 55 && sort_id <= 61))
    return "CP850";
  if ((sort_id >= 51 && sort_id <= 54) || (sort_id >= 71 && sort_id <= 72) ||
      (sort_id >= 183 && sort_id <= 186) || (sort_id >= 210 && sort_id <= 217))
    return "CP1252";
  if (sort_id >= 80 && sort_id <= 96) return "CP1250";
  if (sort_id >= 104 && sort_id <= 108) return "CP1251";
  if (sort_id >= 112 && sort_id <= 124) return "CP1253";
  if (sort_id >= 128 && sort_id <= 130) return "CP1254";
  if (sort_id >= 136 && sort_id <= 138) return "CP1255";
  if (sort_id >= 144 && sort_id <= 146) return "CP1256";
  if (sort_id >= 152 && sort_id <= 160) return "CP1257";
  return std::nullopt;
}

std::optional<std::string> code_page_of_lcid(std::uint32_t lcid) {
  const std::uint32_t language = lcid & 0x3FF;
  switch (language) {
    case 0x01:
    case 0x20:
    case 0x29: return "CP1256";
    case 0x02:
    case 0x19:
    case 0x22:
    case 0x23:
    case 0x2F:
    case 0x3F: return "CP1251";
    case 0x04: return (lcid == 0x0804 || lcid == 0x1004) ? "CP936" : "CP950";
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x18:
    case 0x1B:
    case 0x1C:
    case 0x24: return "CP1250";
    case 0x1A:
      // Serbian in Cyrillic script; Croatian and Latin Serbian use the central European page.
      return (lcid == 0x0C1A || lcid == 0x1C1A) ? "CP1251" : "CP1250";
    case 0x08: return "CP1253";
    case 0x0D: return "CP1255";
    case 0x11: return "CP932";
    case 0x12: return "CP949";
    case 0x1E: return "CP874";
    case 0x1F: return "CP1254";
    case 0x25:
    case 0x26:
    case 0x27: return "CP1257";
    case 0x2A: return "CP1258";
    case 0x03:
    case 0x06:
    case 0x07:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0F:
    case 0x10:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1D:
    case 0x21:
    case 0x2D:
    case 0x36:
    case 0x38:
    case 0x3E:
    case 0x41:
    case 0x56: return "CP1252";
    default: return std::nullopt;
  }
}

TdsResult<std::shared_ptr<CodePageDecoder>> decoder_of_collation(
    const std::uint8_t (&collation)[5]) {
  const std::uint32_t info = static_cast<std::uint32_t>(collation[0]) |
                             static_cast<std::uint32_t>(collation[1]) << 8 |
                             static_cast<std::uint32_t>(collation[2]) << 16 |
                             static_cast<std::uint32_t>(collation[3]) << 24;
  const std::uint8_t sort_id = collation[4];
  if (info & (1u << 26)) return std::make_shared<CodePageDecoder>("UTF-8");
  std::optional<std::string> page;
  if (sort_id != 0) {
    page = code_page_of_sort_id(sort_id);
  } else {
    page = code_page_of_lcid(info & 0xFFFFF);
  }
  if (!page) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Encoding error: unsupported collation 0x%05x/%u",
                  info & 0xFFFFF, static_cast<unsigned>(sort_id));
    return fail(TdsError{TdsError::Kind::Encoding, buffer});
  }
  return std::make_shared<CodePageDecoder>(*page);
}

// ---- column types ------------------------------------------------------------------------

struct TypeInfo {
  std::uint8_t type = 0;
  std::uint32_t length = 0;  // declared maximum, for length-prefixed types
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  bool plp = false;
  std::shared_ptr<CodePageDecoder> decoder;  // char types
};

struct Column {
  std::string name;
  TypeInfo type;
};

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string server_error_text(std::int32_t number, std::uint8_t state, std::uint8_t klass,
                              const std::string& message, const std::string& server,
                              const std::string& procedure, std::uint32_t line) {
  return "Token error: '" + message + "' on server " + server + " executing " + procedure +
         " on line " + std::to_string(line) + " (code: " + std::to_string(number) +
         ", state: " + std::to_string(state) + ", class: " + std::to_string(klass) + ")";
}

TdsResult<tls::CaBundle> read_der_file(const std::string& path) {
  constexpr std::uint64_t kMaxBytes = 4 * 1024 * 1024;
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(TdsError{TdsError::Kind::Tls, std::string(kCaUnreadable)});
  std::string content(kMaxBytes + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (file.bad()) return fail(TdsError{TdsError::Kind::Tls, std::string(kCaUnreadable)});
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.size() > kMaxBytes)
    return fail(TdsError{TdsError::Kind::Tls, std::string(kCaUnreadable)});
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(content.size()));
  if (certificate == nullptr ||
      data != reinterpret_cast<const unsigned char*>(content.data()) + content.size()) {
    X509_free(certificate);
    return fail(TdsError{TdsError::Kind::Tls, "Failed to parse DER certificate"});
  }
  BIO* memory = BIO_new(BIO_s_mem());
  std::string pem;
  if (memory != nullptr && PEM_write_bio_X509(memory, certificate) == 1) {
    char* text = nullptr;
    long size = BIO_get_mem_data(memory, &text);
    pem.assign(text, static_cast<std::size_t>(size));
  }
  BIO_free(memory);
  X509_free(certificate);
  auto bundle = tls::CaBundle::from_pem(
      pem, tls::CaFileRules{.max_bytes = kMaxBytes,
                            .invalid_pem = "Failed to parse DER certificate",
                            .no_certificates = "Failed to parse DER certificate"});
  if (!bundle) return fail(TdsError{TdsError::Kind::Tls, bundle.error().text()});
  return std::move(*bundle);
}

}  // namespace

TdsError io_error(std::string_view detail) {
  return {TdsError::Kind::Io,
          "An error occurred during the attempt of performing I/O: " + std::string(detail)};
}
TdsError protocol_error(std::string_view detail) {
  return {TdsError::Kind::Protocol, "Protocol error: " + std::string(detail)};
}

TdsResult<tls::CaBundle> read_trust_file(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string count_text = "Certificate file " + path + " contain 0 or more than 1 certs";
  if (extension == ".der") return read_der_file(path);
  if (extension != ".pem" && extension != ".crt")
    return fail(TdsError{TdsError::Kind::Tls, std::string(kCaExtension)});
  tls::CaFileRules rules{.max_bytes = 4 * 1024 * 1024,
                         .refuse_links = false,
                         .unreadable = std::string(kCaUnreadable),
                         .not_a_file = std::string(kCaUnreadable),
                         .too_large = std::string(kCaUnreadable),
                         .invalid_pem = "Failed to parse PEM certificate: {}",
                         .no_certificates = count_text};
  auto bundle = tls::load_ca_file(path, rules);
  if (!bundle) return fail(TdsError{TdsError::Kind::Tls, bundle.error().text()});
  if (bundle->size() != 1) return fail(TdsError{TdsError::Kind::Tls, count_text});
  return std::move(*bundle);
}

// ---- the connection ----------------------------------------------------------------------

struct TdsConnection::Impl {
  asio::io_context io;
  asio::ip::tcp::resolver resolver{io};
  asio::ip::tcp::socket socket{io};
  asio::steady_timer timer{io};
  std::atomic<bool> interrupted{false};
  bool timed_out = false;

  std::optional<tls::MemoryTlsSession> tls;  // set while TLS carries the TDS bytes
  std::shared_ptr<std::atomic<std::uint64_t>> wire;
  const std::optional<Clock::time_point>* deadline = nullptr;

  std::size_t packet_size = kRequestedPacketSize;
  std::uint8_t next_packet_id = 1;

  std::string inbuf;   // TDS bytes received and not yet split into packets
  std::string outbuf;  // bytes for the socket (TLS records when TLS is on) not yet sent

  // The message being read: payload bytes and whether its last packet has arrived.
  std::string message;
  std::size_t position = 0;
  bool message_complete = true;

  // The result stream.
  std::vector<Column> columns;
  bool have_columns = false;
  std::size_t next_result_index = 0;
  bool stream_open = false;

  // Runs one asynchronous operation to its end under the deadline and the interrupt.
  template <class Start>
  std::error_code run(Start&& start) {
    if (interrupted.load()) return asio::error::operation_aborted;
    timed_out = false;
    // An operation that would start after its deadline does not start: a batch is either
    // sent whole or not at all when the deadline has already passed.
    if (*deadline && Clock::now() >= **deadline) {
      timed_out = true;
      return asio::error::timed_out;
    }
    bool done = false;
    std::error_code result;
    start([&](const std::error_code& error) {
      done = true;
      result = error;
      timer.cancel();
    });
    if (*deadline) {
      timer.expires_at(**deadline);
      timer.async_wait([&](const std::error_code& error) {
        if (!error && !done) {
          timed_out = true;
          resolver.cancel();
          std::error_code ignored;
          socket.cancel(ignored);
        }
      });
    }
    io.restart();
    io.run();
    return result;
  }

  TdsError failure_of(const std::error_code& error, std::string_view what) {
    if (timed_out) return {TdsError::Kind::TimedOut, "the operation timed out"};
    if (interrupted.load() || error == asio::error::operation_aborted)
      return {TdsError::Kind::Interrupted, "the operation was interrupted"};
    if (error == asio::error::eof) return io_error("the server closed the connection");
    return io_error(std::string(what) + error.message());
  }

  // The counting reader: every byte from the socket passes here.
  TdsResult<std::size_t> raw_read(char* buffer, std::size_t size) {
    const std::uint64_t used = wire->load();
    if (used >= kWireLimitBytes) return fail(io_error(kWireLimitText));
    const std::size_t offer =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kWireLimitBytes - used));
    std::size_t got = 0;
    auto error = run([&](auto handler) {
      socket.async_read_some(asio::buffer(buffer, offer),
                             [&, handler](const std::error_code& e, std::size_t n) mutable {
                               got = n;
                               handler(e);
                             });
    });
    wire->fetch_add(got);
    if (error && got == 0) return fail(failure_of(error, ""));
    return got;
  }

  // Sends what waits in `outbuf`. Bytes a stopped write left unsent stay there and go first
  // the next time, so the stream (and the TLS record sequence) stays whole for an Attention.
  TdsResult<void> flush() {
    while (!outbuf.empty()) {
      std::size_t written = 0;
      auto error = run([&](auto handler) {
        asio::async_write(socket, asio::buffer(outbuf.data(), outbuf.size()),
                          [&, handler](const std::error_code& e, std::size_t n) mutable {
                            written = n;
                            handler(e);
                          });
      });
      outbuf.erase(0, written);
      if (error) return fail(failure_of(error, ""));
    }
    return {};
  }

  // Appends TDS bytes (decrypted when TLS carries them) to inbuf.
  TdsResult<void> fill() {
    char buffer[16384];
    if (!tls) {
      auto got = TAVOLK_TRY(raw_read(buffer, sizeof buffer));
      inbuf.append(buffer, got);
      return {};
    }
    for (;;) {
      auto plain = tls->read(std::as_writable_bytes(std::span(buffer, sizeof buffer)));
      if (!plain)
        return fail(
            TdsError{TdsError::Kind::Tls, "Error forming TLS connection: " + plain.error().text});
      if (*plain > 0) {
        inbuf.append(buffer, *plain);
        return {};
      }
      if (tls->peer_closed()) return fail(io_error("the server closed the TLS session"));
      auto got = TAVOLK_TRY(raw_read(buffer, sizeof buffer));
      tls->put_input(std::as_bytes(std::span(buffer, got)));
    }
  }

  TdsResult<void> channel_write(std::string_view bytes) {
    if (!tls) {
      outbuf.append(bytes);
      return flush();
    }
    auto written = tls->write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!written)
      return fail(
          TdsError{TdsError::Kind::Tls, "Error forming TLS connection: " + written.error().text});
    auto out = tls->take_output();
    outbuf.append(reinterpret_cast<const char*>(out.data()), out.size());
    return flush();
  }

  struct Packet {
    std::uint8_t type = 0;
    std::uint8_t status = 0;
    std::string payload;
  };

  TdsResult<Packet> read_packet() {
    while (inbuf.size() < kHeaderSize) TAVOLK_CHECK(fill());
    const std::size_t length =
        static_cast<unsigned char>(inbuf[2]) << 8 | static_cast<unsigned char>(inbuf[3]);
    if (length < kHeaderSize || length > kMaxPacketSize + 1)
      return fail(protocol_error("packet length " + std::to_string(length) + " is invalid"));
    while (inbuf.size() < length) TAVOLK_CHECK(fill());
    Packet packet;
    packet.type = static_cast<std::uint8_t>(inbuf[0]);
    packet.status = static_cast<std::uint8_t>(inbuf[1]);
    packet.payload.assign(inbuf, kHeaderSize, length - kHeaderSize);
    inbuf.erase(0, length);
    return packet;
  }

  std::string packets_of(std::uint8_t type, std::string_view payload) {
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
      out.push_back(static_cast<char>(next_packet_id++));
      out.push_back('\0');  // window
      out.append(payload.substr(offset, part));
      offset += part;
    } while (offset < payload.size());
    return out;
  }

  TdsResult<void> send_message(std::uint8_t type, std::string_view payload) {
    return channel_write(packets_of(type, payload));
  }

  // Reads one whole message (every packet up to the one marked end of message).
  TdsResult<std::string> read_whole_message(std::initializer_list<std::uint8_t> types) {
    std::string payload;
    for (;;) {
      auto packet = TAVOLK_TRY(read_packet());
      if (std::find(types.begin(), types.end(), packet.type) == types.end())
        return fail(protocol_error("unexpected packet type " + std::to_string(packet.type)));
      payload += packet.payload;
      if (packet.status & kStatusEom) return payload;
    }
  }

  // ---- token reading over the current message ----

  void begin_message() {
    message.clear();
    position = 0;
    message_complete = false;
  }

  TdsResult<void> ensure(std::size_t count) {
    while (message.size() - position < count) {
      if (message_complete) return fail(protocol_error("the message ended inside a token"));
      auto packet = TAVOLK_TRY(read_packet());
      if (packet.type != kTabularResult)
        return fail(protocol_error("unexpected packet type " + std::to_string(packet.type)));
      message.erase(0, position);
      position = 0;
      message += packet.payload;
      if (packet.status & kStatusEom) message_complete = true;
    }
    return {};
  }

  bool message_finished() const { return message_complete && position == message.size(); }

  TdsResult<std::string_view> take(std::size_t count) {
    TAVOLK_CHECK(ensure(count));
    std::string_view bytes(message.data() + position, count);
    position += count;
    return bytes;
  }
  TdsResult<std::uint8_t> u8() { return static_cast<std::uint8_t>(TAVOLK_TRY(take(1))[0]); }
  TdsResult<std::uint16_t> u16() {
    return static_cast<std::uint16_t>(little_endian(TAVOLK_TRY(take(2))));
  }
  TdsResult<std::uint32_t> u32() {
    return static_cast<std::uint32_t>(little_endian(TAVOLK_TRY(take(4))));
  }
  TdsResult<std::uint64_t> u64() { return little_endian(TAVOLK_TRY(take(8))); }
  TdsResult<std::string> b_varchar() {
    auto count = TAVOLK_TRY(u8());
    return utf16_to_utf8(TAVOLK_TRY(take(count * 2u)));
  }
  TdsResult<std::string> us_varchar() {
    auto count = TAVOLK_TRY(u16());
    return utf16_to_utf8(TAVOLK_TRY(take(count * 2u)));
  }

  TdsResult<TypeInfo> read_type_info() {
    TypeInfo info;
    info.type = TAVOLK_TRY(u8());
    switch (info.type) {
      case kNull:
      case kInt1:
      case kBit:
      case kInt2:
      case kInt4:
      case kDateTim4:
      case kFlt4:
      case kMoney:
      case kDateTime:
      case kFlt8:
      case kMoney4:
      case kInt8:
      case kDateN: break;
      case kGuid:
      case kIntN:
      case kBitN:
      case kFltN:
      case kMoneyN:
      case kDateTimeN: info.length = TAVOLK_TRY(u8()); break;
      case kDecimalN:
      case kNumericN:
        info.length = TAVOLK_TRY(u8());
        info.precision = TAVOLK_TRY(u8());
        info.scale = TAVOLK_TRY(u8());
        break;
      case kTimeN:
      case kDateTime2N:
      case kDateTimeOffsetN:
        info.scale = TAVOLK_TRY(u8());
        if (info.scale > 7) return fail(protocol_error("time scale above 7"));
        break;
      case kBigVarBinary:
      case kBigBinary:
        info.length = TAVOLK_TRY(u16());
        info.plp = info.length == 0xFFFF;
        break;
      case kBigVarChar:
      case kBigChar:
      case kNVarChar:
      case kNChar: {
        info.length = TAVOLK_TRY(u16());
        info.plp = info.length == 0xFFFF;
        auto raw = TAVOLK_TRY(take(5));
        std::uint8_t collation[5];
        std::memcpy(collation, raw.data(), 5);
        if (info.type == kBigVarChar || info.type == kBigChar)
          info.decoder = TAVOLK_TRY(decoder_of_collation(collation));
        break;
      }
      case kText:
      case kNText:
      case kImage: {
        info.length = TAVOLK_TRY(u32());
        if (info.type != kImage) {
          auto raw = TAVOLK_TRY(take(5));
          std::uint8_t collation[5];
          std::memcpy(collation, raw.data(), 5);
          if (info.type == kText) info.decoder = TAVOLK_TRY(decoder_of_collation(collation));
        }
        auto parts = TAVOLK_TRY(u8());
        for (unsigned i = 0; i < parts; ++i) TAVOLK_TRY(us_varchar());
        break;
      }
      case kXml: {
        auto schema = TAVOLK_TRY(u8());
        if (schema) {
          TAVOLK_TRY(b_varchar());
          TAVOLK_TRY(b_varchar());
          TAVOLK_TRY(us_varchar());
        }
        info.plp = true;
        break;
      }
      case kUdt:
        info.length = TAVOLK_TRY(u16());
        TAVOLK_TRY(b_varchar());
        TAVOLK_TRY(b_varchar());
        TAVOLK_TRY(b_varchar());
        TAVOLK_TRY(us_varchar());
        info.plp = true;
        break;
      case kVariant: info.length = TAVOLK_TRY(u32()); break;
      default:
        return fail(protocol_error("unsupported data type 0x" + [&] {
          char buffer[4];
          std::snprintf(buffer, sizeof buffer, "%02x", info.type);
          return std::string(buffer);
        }()));
    }
    return info;
  }

  TdsResult<void> read_column_metadata() {
    auto count = TAVOLK_TRY(u16());
    if (count == 0xFFFF) return {};  // no metadata: the result set has none to give
    std::vector<Column> list;
    list.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      TAVOLK_TRY(u32());  // user type
      TAVOLK_TRY(u16());  // flags
      Column column;
      column.type = TAVOLK_TRY(read_type_info());
      column.name = TAVOLK_TRY(b_varchar());
      list.push_back(std::move(column));
    }
    columns = std::move(list);
    have_columns = true;
    return {};
  }

  TdsResult<std::optional<std::string>> read_plp() {
    auto total = TAVOLK_TRY(u64());
    if (total == 0xFFFFFFFFFFFFFFFFull) return std::optional<std::string>();
    std::string value;
    for (;;) {
      auto chunk = TAVOLK_TRY(u32());
      if (chunk == 0) break;
      // The wire limit bounds what a chunk may claim: it must arrive before it is kept.
      if (chunk > kWireLimitBytes) return fail(io_error(kWireLimitText));
      value += TAVOLK_TRY(take(chunk));
    }
    return std::optional<std::string>(std::move(value));
  }

  TdsResult<SqlValue> decode_text(const TypeInfo& info, std::string_view bytes) {
    if (info.type == kNVarChar || info.type == kNChar || info.type == kNText)
      return SqlValue(TAVOLK_TRY(utf16_to_utf8(bytes)));
    if (info.type == kBigVarChar || info.type == kBigChar || info.type == kText)
      return SqlValue(TAVOLK_TRY(info.decoder->decode(bytes)));
    if (info.type == kXml) return SqlValue(Xml{TAVOLK_TRY(utf16_to_utf8(bytes))});
    return SqlValue(Binary{std::string(bytes)});
  }

  static std::int64_t time_nanoseconds(std::string_view bytes, std::uint8_t scale) {
    std::int64_t value = static_cast<std::int64_t>(little_endian(bytes));
    for (int i = scale; i < 9; ++i) value *= 10;
    return value;
  }

  static std::size_t time_length(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

  // A value of fixed size `bytes` of type `type` (fixed types, or the N types after their length).
  TdsResult<SqlValue> decode_fixed(std::uint8_t type, std::string_view bytes,
                                   const TypeInfo& info) {
    auto signed_of = [&](std::size_t size) {
      std::uint64_t raw = little_endian(bytes);
      if (size < 8 && (raw >> (size * 8 - 1) & 1)) raw |= ~0ull << (size * 8);
      return static_cast<std::int64_t>(raw);
    };
    switch (type) {
      case kInt1: return SqlValue(static_cast<std::uint8_t>(bytes[0]));
      case kInt2: return SqlValue(static_cast<std::int16_t>(signed_of(2)));
      case kInt4: return SqlValue(static_cast<std::int32_t>(signed_of(4)));
      case kInt8: return SqlValue(signed_of(8));
      case kIntN:
        switch (bytes.size()) {
          case 1: return decode_fixed(kInt1, bytes, info);
          case 2: return decode_fixed(kInt2, bytes, info);
          case 4: return decode_fixed(kInt4, bytes, info);
          case 8: return decode_fixed(kInt8, bytes, info);
        }
        break;
      case kBit:
      case kBitN:
        if (bytes.size() == 1) return SqlValue(bytes[0] != 0);
        break;
      case kFlt4: {
        float value;
        std::uint32_t raw = static_cast<std::uint32_t>(little_endian(bytes));
        std::memcpy(&value, &raw, 4);
        return SqlValue(value);
      }
      case kFlt8: {
        double value;
        std::uint64_t raw = little_endian(bytes);
        std::memcpy(&value, &raw, 8);
        return SqlValue(value);
      }
      case kFltN:
        if (bytes.size() == 4) return decode_fixed(kFlt4, bytes, info);
        if (bytes.size() == 8) return decode_fixed(kFlt8, bytes, info);
        break;
      case kMoney4: return SqlValue(Money{signed_of(4)});
      case kMoney: {
        // Eight bytes: the high half first, each half little-endian.
        std::uint64_t high = little_endian(bytes.substr(0, 4));
        std::uint64_t low = little_endian(bytes.substr(4, 4));
        return SqlValue(Money{static_cast<std::int64_t>(high << 32 | low)});
      }
      case kMoneyN:
        if (bytes.size() == 4) return decode_fixed(kMoney4, bytes, info);
        if (bytes.size() == 8) return decode_fixed(kMoney, bytes, info);
        break;
      case kDateTim4: {
        std::int64_t days = static_cast<std::int64_t>(little_endian(bytes.substr(0, 2)));
        std::int64_t minutes = static_cast<std::int64_t>(little_endian(bytes.substr(2, 2)));
        if (minutes >= 1440) break;
        return SqlValue(SmallDateTimeValue{days_1900() + days, minutes * 60'000'000'000});
      }
      case kDateTime: {
        std::int64_t days = static_cast<std::int32_t>(little_endian(bytes.substr(0, 4)));
        std::int64_t ticks = static_cast<std::int64_t>(little_endian(bytes.substr(4, 4)));
        if (ticks >= 300LL * 86'400) break;
        return SqlValue(DateTimeValue{days_1900() + days, ticks * 1'000'000'000 / 300});
      }
      case kDateTimeN:
        if (bytes.size() == 4) return decode_fixed(kDateTim4, bytes, info);
        if (bytes.size() == 8) return decode_fixed(kDateTime, bytes, info);
        break;
      case kGuid: {
        if (bytes.size() != 16) break;
        Guid guid;
        static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(bytes[kOrder[i]]);
        return SqlValue(guid);
      }
      case kDecimalN:
      case kNumericN: {
        if (bytes.size() < 2 || bytes.size() > 17 || info.scale > 38) break;
        unsigned __int128 magnitude = 0;
        for (std::size_t i = bytes.size(); i-- > 1;)
          magnitude = magnitude << 8 | static_cast<unsigned char>(bytes[i]);
        if (magnitude >> 127) break;
        __int128 value = static_cast<__int128>(magnitude);
        if (bytes[0] == 0) value = -value;
        return SqlValue(Numeric{value, info.scale});
      }
      case kDateN:
        if (bytes.size() == 3)
          return SqlValue(DateValue{static_cast<std::int64_t>(little_endian(bytes))});
        break;
      case kTimeN:
        if (bytes.size() == time_length(info.scale))
          return SqlValue(TimeValue{time_nanoseconds(bytes, info.scale)});
        break;
      case kDateTime2N: {
        const std::size_t time = time_length(info.scale);
        if (bytes.size() != time + 3) break;
        return SqlValue(DateTime2Value{static_cast<std::int64_t>(little_endian(bytes.substr(time))),
                                       time_nanoseconds(bytes.substr(0, time), info.scale)});
      }
      case kDateTimeOffsetN: {
        const std::size_t time = time_length(info.scale);
        if (bytes.size() != time + 5) break;
        auto offset = static_cast<std::int16_t>(little_endian(bytes.substr(time + 3, 2)));
        return SqlValue(
            DateTimeOffsetValue{static_cast<std::int64_t>(little_endian(bytes.substr(time, 3))),
                                time_nanoseconds(bytes.substr(0, time), info.scale), offset});
      }
      default: break;
    }
    return fail(protocol_error("invalid value of " + std::to_string(bytes.size()) +
                               " bytes for data type " + std::to_string(type)));
  }

  static std::size_t fixed_size(std::uint8_t type) {
    switch (type) {
      case kNull: return 0;
      case kInt1:
      case kBit: return 1;
      case kInt2: return 2;
      case kInt4:
      case kDateTim4:
      case kFlt4:
      case kMoney4: return 4;
      case kMoney:
      case kDateTime:
      case kFlt8:
      case kInt8: return 8;
      default: return SIZE_MAX;
    }
  }

  TdsResult<SqlValue> read_variant() {
    auto total = TAVOLK_TRY(u32());
    if (total == 0) return SqlValue(NullValue{});
    if (total < 2) return fail(protocol_error("sql_variant shorter than its header"));
    auto base = TAVOLK_TRY(u8());
    auto properties = TAVOLK_TRY(u8());
    if (properties > total - 2) return fail(protocol_error("sql_variant properties overrun"));
    auto props = std::string(TAVOLK_TRY(take(properties)));
    auto data = std::string(TAVOLK_TRY(take(total - 2 - properties)));
    TypeInfo info;
    info.type = base;
    switch (base) {
      case kDecimalN:
      case kNumericN:
        if (props.size() != 2) break;
        info.precision = static_cast<std::uint8_t>(props[0]);
        info.scale = static_cast<std::uint8_t>(props[1]);
        return decode_fixed(base, data, info);
      case kTimeN:
      case kDateTime2N:
      case kDateTimeOffsetN:
        if (props.size() != 1) break;
        info.scale = static_cast<std::uint8_t>(props[0]);
        if (info.scale > 7) break;
        return decode_fixed(base, data, info);
      case kBigVarChar:
      case kBigChar: {
        if (props.size() != 7) break;
        std::uint8_t collation[5];
        std::memcpy(collation, props.data(), 5);
        info.decoder = TAVOLK_TRY(decoder_of_collation(collation));
        return decode_text(info, data);
      }
      case kNVarChar:
      case kNChar:
        if (props.size() != 7) break;
        return decode_text(info, data);
      case kBigVarBinary:
      case kBigBinary:
        if (props.size() != 2) break;
        return SqlValue(Binary{data});
      case kGuid:
      case kDateN: return decode_fixed(base, data, info);
      default:
        if (fixed_size(base) == data.size() && props.empty()) return decode_fixed(base, data, info);
        break;
    }
    return fail(protocol_error("unsupported sql_variant base type " + std::to_string(base)));
  }

  TdsResult<SqlValue> read_value(const TypeInfo& info) {
    const std::uint8_t type = info.type;
    if (std::size_t size = fixed_size(type); size != SIZE_MAX) {
      if (size == 0) return SqlValue(NullValue{});
      return decode_fixed(type, TAVOLK_TRY(take(size)), info);
    }
    switch (type) {
      case kGuid:
      case kIntN:
      case kBitN:
      case kFltN:
      case kMoneyN:
      case kDateTimeN:
      case kDecimalN:
      case kNumericN:
      case kDateN:
      case kTimeN:
      case kDateTime2N:
      case kDateTimeOffsetN: {
        auto length = TAVOLK_TRY(u8());
        if (length == 0) return SqlValue(NullValue{});
        return decode_fixed(type, TAVOLK_TRY(take(length)), info);
      }
      case kBigVarBinary:
      case kBigBinary:
      case kBigVarChar:
      case kBigChar:
      case kNVarChar:
      case kNChar:
      case kXml:
      case kUdt: {
        if (info.plp) {
          auto value = TAVOLK_TRY(read_plp());
          if (!value) return SqlValue(NullValue{});
          return decode_text(info, *value);
        }
        auto length = TAVOLK_TRY(u16());
        if (length == 0xFFFF) return SqlValue(NullValue{});
        return decode_text(info, TAVOLK_TRY(take(length)));
      }
      case kText:
      case kNText:
      case kImage: {
        auto pointer = TAVOLK_TRY(u8());
        if (pointer == 0) return SqlValue(NullValue{});
        TAVOLK_TRY(take(pointer));
        TAVOLK_TRY(take(8));  // timestamp
        auto length = TAVOLK_TRY(u32());
        if (length > kWireLimitBytes) return fail(io_error(kWireLimitText));
        return decode_text(info, TAVOLK_TRY(take(length)));
      }
      case kVariant: return read_variant();
      default: return fail(protocol_error("unsupported data type " + std::to_string(type)));
    }
  }

  TdsResult<ResultRow> read_row(bool null_bitmap) {
    if (!have_columns) return fail(protocol_error("ROW token arrived before any column metadata"));
    std::string bitmap;
    if (null_bitmap) bitmap = std::string(TAVOLK_TRY(take((columns.size() + 7) / 8)));
    ResultRow row;
    row.values.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (null_bitmap && (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8) & 1)) {
        row.values.emplace_back(NullValue{});
        continue;
      }
      row.values.push_back(TAVOLK_TRY(read_value(columns[i].type)));
    }
    return row;
  }

  TdsResult<TdsError> read_message_token() {
    auto length = TAVOLK_TRY(u16());
    const std::size_t start = position;
    TAVOLK_CHECK(ensure(length));
    auto number = static_cast<std::int32_t>(TAVOLK_TRY(u32()));
    auto state = TAVOLK_TRY(u8());
    auto klass = TAVOLK_TRY(u8());
    auto text = TAVOLK_TRY(us_varchar());
    auto server = TAVOLK_TRY(b_varchar());
    auto procedure = TAVOLK_TRY(b_varchar());
    auto line = TAVOLK_TRY(u32());
    if (position - start > length) return fail(protocol_error("message token overruns its length"));
    position = start + length;
    return TdsError{TdsError::Kind::Server,
                    server_error_text(number, state, klass, text, server, procedure, line)};
  }

  TdsResult<void> read_env_change() {
    auto length = TAVOLK_TRY(u16());
    auto body = std::string(TAVOLK_TRY(take(length)));
    if (body.empty()) return {};
    const auto type = static_cast<std::uint8_t>(body[0]);
    if (type == 4 && body.size() >= 2) {
      // Packet size, as decimal text in UTF-16.
      const std::size_t chars = static_cast<unsigned char>(body[1]);
      if (body.size() < 2 + chars * 2) return fail(protocol_error("ENVCHANGE overruns its length"));
      auto text = TAVOLK_TRY(utf16_to_utf8(std::string_view(body).substr(2, chars * 2)));
      std::size_t size = 0;
      for (char c : text) {
        if (c < '0' || c > '9' || size > kMaxPacketSize)
          return fail(TdsError{TdsError::Kind::Protocol, "Error parsing an integer: " + text});
        size = size * 10 + static_cast<std::size_t>(c - '0');
      }
      if (size < 512 || size > kMaxPacketSize)
        return fail(protocol_error("packet size " + text + " is out of range"));
      packet_size = size;
    } else if (type == 20) {
      // Routing: a redirect to another server, which we do not follow.
      std::string_view routing(body);
      if (routing.size() < 3 + 5 + 2) return fail(protocol_error("ENVCHANGE routing is malformed"));
      const std::size_t port =
          static_cast<unsigned char>(routing[4]) | static_cast<unsigned char>(routing[5]) << 8;
      const std::size_t chars =
          static_cast<unsigned char>(routing[6]) | static_cast<unsigned char>(routing[7]) << 8;
      if (routing.size() < 8 + chars * 2)
        return fail(protocol_error("ENVCHANGE routing is malformed"));
      auto host = TAVOLK_TRY(utf16_to_utf8(routing.substr(8, chars * 2)));
      return fail(TdsError{TdsError::Kind::Routing,
                           "Server requested a connection to an alternative address: `" + host +
                               ":" + std::to_string(port) + "`"});
    }
    return {};
  }

  // One token that is not a result item. Answers true for a DONE-type token.
  TdsResult<bool> consume_token(std::uint8_t token, std::uint16_t* done_status) {
    switch (token) {
      case kTokenDone:
      case kTokenDoneProc:
      case kTokenDoneInProc: {
        auto status = TAVOLK_TRY(u16());
        TAVOLK_TRY(u16());  // current command
        TAVOLK_TRY(u64());  // row count
        if (done_status) *done_status = status;
        return true;
      }
      case kTokenInfo: {
        TAVOLK_TRY(read_message_token());
        return false;
      }
      case kTokenEnvChange: TAVOLK_CHECK(read_env_change()); return false;
      case kTokenLoginAck:
      case kTokenOrder:
      case kTokenColInfo:
      case kTokenTabName: {
        auto length = TAVOLK_TRY(u16());
        TAVOLK_TRY(take(length));
        return false;
      }
      case kTokenFeatureExtAck:
        for (;;) {
          auto feature = TAVOLK_TRY(u8());
          if (feature == 0xFF) break;
          auto length = TAVOLK_TRY(u32());
          if (length > kWireLimitBytes) return fail(io_error(kWireLimitText));
          TAVOLK_TRY(take(length));
        }
        return false;
      case kTokenReturnStatus: TAVOLK_TRY(u32()); return false;
      default:
        return fail(protocol_error("unexpected token 0x" + [&] {
          char buffer[4];
          std::snprintf(buffer, sizeof buffer, "%02x", token);
          return std::string(buffer);
        }()));
    }
  }
};

TdsConnection::TdsConnection()
    : impl_(std::make_unique<Impl>()),
      wire_bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  impl_->wire = wire_bytes_;
  impl_->deadline = &deadline_;
}

TdsConnection::~TdsConnection() {
  close();
}

void TdsConnection::interrupt() {
  impl_->interrupted.store(true);
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->resolver.cancel();
    std::error_code ignored;
    impl->socket.cancel(ignored);
  });
}

void TdsConnection::clear_interrupt() {
  // Runs a cancel that was posted while no operation was running, so it cannot hit the
  // next one.
  impl_->io.restart();
  impl_->io.poll();
  impl_->interrupted.store(false);
}

void TdsConnection::close() {
  if (!impl_) return;
  std::error_code ignored;
  impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
  impl_->tls.reset();
}

Expected<void, TdsConnection::ConnectFailure> TdsConnection::connect(const std::string& host,
                                                                     std::uint16_t port) {
  Impl& s = *impl_;
  asio::ip::tcp::resolver::results_type addresses;
  auto error = s.run([&](auto handler) {
    s.resolver.async_resolve(
        host, std::to_string(port),
        [&, handler](const std::error_code& e, asio::ip::tcp::resolver::results_type r) mutable {
          addresses = std::move(r);
          handler(e);
        });
  });
  auto classify = [&](const std::error_code&) {
    if (s.timed_out) return ConnectFailure::TimedOut;
    if (s.interrupted.load()) return ConnectFailure::Interrupted;
    return ConnectFailure::Unreachable;
  };
  if (error) return fail(classify(error));
  bool connected = false;
  for (const auto& entry : addresses) {
    std::error_code ignored;
    s.socket.close(ignored);
    error = s.run([&](auto handler) {
      s.socket.async_connect(entry.endpoint(),
                             [handler](const std::error_code& e) mutable { handler(e); });
    });
    if (!error) {
      connected = true;
      break;
    }
    if (s.timed_out || s.interrupted.load()) return fail(classify(error));
  }
  if (!connected) return fail(ConnectFailure::Unreachable);
  std::error_code nodelay;
  s.socket.set_option(asio::ip::tcp::no_delay(true), nodelay);
  if (nodelay) return fail(ConnectFailure::NoDelay);
  return {};
}

TdsResult<void> TdsConnection::sign_in(const TdsConfig& config) {
  Impl& s = *impl_;
  // Pre-login: VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, then the terminator.
  std::string prelogin;
  struct Option {
    std::uint8_t token;
    std::string data;
  };
  const std::uint8_t announced =
      config.encryption == EncryptionLevel::Required ? kEncryptReq : kEncryptOff;
  std::vector<Option> options = {
      {0x00, std::string("\x01\x00\x00\x00\x00\x00", 6)},
      {0x01, std::string(1, static_cast<char>(announced))},
      {0x02, std::string(1, '\0')},
      {0x03, std::string(4, '\0')},
      {0x04, std::string(1, '\0')},
  };
  std::size_t offset = options.size() * 5 + 1;
  for (const auto& option : options) {
    prelogin.push_back(static_cast<char>(option.token));
    prelogin.push_back(static_cast<char>(offset >> 8));
    prelogin.push_back(static_cast<char>(offset & 0xFF));
    prelogin.push_back(static_cast<char>(option.data.size() >> 8));
    prelogin.push_back(static_cast<char>(option.data.size() & 0xFF));
    offset += option.data.size();
  }
  prelogin.push_back('\xFF');
  for (const auto& option : options) prelogin += option.data;
  TAVOLK_CHECK(s.send_message(kPrelogin, prelogin));

  auto answer = TAVOLK_TRY(s.read_whole_message({kTabularResult}));
  std::optional<std::uint8_t> server_encryption;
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
      server_encryption = static_cast<std::uint8_t>(answer[at]);
    }
  }
  if (!server_encryption) return fail(protocol_error("pre-login answer has no encryption option"));
  if (*server_encryption == kEncryptNotSup)
    // The password never travels in clear text, so a server that cannot encrypt is refused.
    return fail(TdsError{TdsError::Kind::Tls,
                         "Error forming TLS connection: the server does not support encryption"});
  if (*server_encryption != kEncryptOff && *server_encryption != kEncryptOn &&
      *server_encryption != kEncryptReq)
    return fail(protocol_error("pre-login encryption answer is unknown"));
  const bool whole_session =
      config.encryption == EncryptionLevel::Required || *server_encryption != kEncryptOff;

  // TLS, its records carried inside pre-login packets until the handshake is done.
  tls::TrustRoots roots;
  if (config.trust.ca_file) roots = TAVOLK_TRY(read_trust_file(*config.trust.ca_file));
  auto context = tls::ClientContext::create(roots);
  if (!context)
    return fail(
        TdsError{TdsError::Kind::Tls, "Error forming TLS connection: " + context.error().text});
  auto session = tls::MemoryTlsSession::start(*context, config.host);
  if (!session)
    return fail(
        TdsError{TdsError::Kind::Tls, "Error forming TLS connection: " + session.error().text});
  // TLS inside TDS is TLS 1.2.
  SSL_set_max_proto_version(session->native(), TLS1_2_VERSION);
  for (;;) {
    auto done = session->handshake();
    if (!done)
      return fail(
          TdsError{TdsError::Kind::Tls, "Error forming TLS connection: " + done.error().text});
    auto out = session->take_output();
    if (!out.empty())
      TAVOLK_CHECK(s.send_message(
          kPrelogin, std::string_view(reinterpret_cast<const char*>(out.data()), out.size())));
    if (*done) break;
    auto records = TAVOLK_TRY(s.read_whole_message({kPrelogin, kTabularResult}));
    session->put_input(std::as_bytes(std::span(records.data(), records.size())));
  }
  s.tls.emplace(std::move(*session));

  // Login7.
  auto utf16 = [](std::string_view text) { return utf8_to_utf16(text); };
  std::string host_name = TAVOLK_TRY(utf16("tavolk"));
  std::string user = TAVOLK_TRY(utf16(config.user));
  std::string password = TAVOLK_TRY(utf16(config.password));
  for (char& byte : password) {
    auto b = static_cast<unsigned char>(byte);
    byte = static_cast<char>(((b << 4 | b >> 4) & 0xFF) ^ 0xA5);
  }
  std::string application = TAVOLK_TRY(utf16(config.application));
  std::string server = TAVOLK_TRY(utf16(config.host));
  std::string library = TAVOLK_TRY(utf16("Tavolk"));
  std::string database = TAVOLK_TRY(utf16(config.database));
  constexpr std::size_t kFixed = 94;
  std::string login;
  std::string data;
  auto field = [&](std::string& out, const std::string& bytes, bool byte_count = false) {
    put_u16(out, static_cast<std::uint16_t>(kFixed + data.size()));
    put_u16(out, static_cast<std::uint16_t>(byte_count ? bytes.size() : bytes.size() / 2));
    data += bytes;
  };
  std::string header;
  put_u32(header, 0x74000004);  // TDS 7.4
  put_u32(header, kRequestedPacketSize);
  put_u32(header, 0x01000000);  // client program version
  put_u32(header, static_cast<std::uint32_t>(::getpid()));
  put_u32(header, 0);                         // connection id
  header.push_back(static_cast<char>(0xE0));  // USE_DB, INIT_DB_FATAL, SET_LANG
  header.push_back(static_cast<char>(0x03));  // INIT_LANG_FATAL, ODBC
  header.push_back('\0');                     // type flags: SQL
  header.push_back('\0');                     // option flags 3
  put_u32(header, 0);                         // time zone
  put_u32(header, 0x0409);                    // LCID
  std::string offsets;
  field(offsets, host_name);
  field(offsets, user);
  field(offsets, password);
  field(offsets, application);
  field(offsets, server);
  field(offsets, std::string());  // extension
  field(offsets, library);
  field(offsets, std::string());  // language
  field(offsets, database);
  offsets.append(6, '\0');              // client id
  field(offsets, std::string(), true);  // SSPI
  field(offsets, std::string());        // attach file
  field(offsets, std::string());        // change password
  put_u32(offsets, 0);                  // long SSPI
  login = header + offsets;
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(4 + login.size() + data.size()));
  payload += login + data;
  // Overwrite the password in memory once it is sent.
  auto wipe = [](std::string& text) { std::fill(text.begin(), text.end(), '\0'); };
  auto sent = s.send_message(kLogin7, payload);
  wipe(payload);
  wipe(data);
  wipe(password);
  TAVOLK_CHECK(std::move(sent));
  if (!whole_session) s.tls.reset();  // only the Login7 packet was encrypted

  // The login answer.
  s.begin_message();
  bool acknowledged = false;
  for (;;) {
    if (s.message_finished()) break;
    auto token = TAVOLK_TRY(s.u8());
    if (token == kTokenError) return fail(TAVOLK_TRY(s.read_message_token()));
    if (token == kTokenLoginAck) acknowledged = true;
    TAVOLK_TRY(s.consume_token(token, nullptr));
  }
  if (!acknowledged) return fail(protocol_error("the server did not acknowledge the login"));
  return {};
}

TdsResult<void> TdsConnection::send_batch(std::string_view sql) {
  Impl& s = *impl_;
  std::string payload;
  // ALL_HEADERS with the transaction descriptor header (no open transaction, one request).
  put_u32(payload, 22);
  put_u32(payload, 18);
  put_u16(payload, 2);
  put_u64(payload, 0);
  put_u32(payload, 1);
  payload += TAVOLK_TRY(utf8_to_utf16(sql));
  TAVOLK_CHECK(s.send_message(kSqlBatch, payload));
  s.begin_message();
  s.have_columns = false;
  s.columns.clear();
  s.next_result_index = 0;
  s.stream_open = true;
  return {};
}

TdsResult<ResultItem> TdsConnection::next_item() {
  Impl& s = *impl_;
  for (;;) {
    if (!s.stream_open || s.message_finished()) {
      s.stream_open = false;
      return ResultItem(EndOfStream{});
    }
    auto token = TAVOLK_TRY(s.u8());
    switch (token) {
      case kTokenColMetadata: {
        TAVOLK_CHECK(s.read_column_metadata());
        ResultMetadata metadata;
        metadata.index = s.next_result_index++;
        for (const auto& column : s.columns) metadata.columns.push_back({column.name});
        return ResultItem(std::move(metadata));
      }
      case kTokenRow: return ResultItem(TAVOLK_TRY(s.read_row(false)));
      case kTokenNbcRow: return ResultItem(TAVOLK_TRY(s.read_row(true)));
      case kTokenError: s.stream_open = false; return fail(TAVOLK_TRY(s.read_message_token()));
      default: TAVOLK_TRY(s.consume_token(token, nullptr)); break;
    }
  }
}

TdsResult<void> TdsConnection::drain() {
  for (;;) {
    auto item = TAVOLK_TRY(next_item());
    if (std::holds_alternative<EndOfStream>(item)) return {};
  }
}

TdsResult<void> TdsConnection::send_attention() {
  Impl& s = *impl_;
  std::string packet = {
      static_cast<char>(kAttention), static_cast<char>(kStatusEom), 0, 8, 0, 0, 0, 0};
  packet[6] = static_cast<char>(s.next_packet_id++);
  return s.channel_write(packet);
}

TdsResult<void> TdsConnection::await_attention_ack() {
  Impl& s = *impl_;
  s.stream_open = false;
  // The answer that was running is read to the end of its message and dropped unparsed (it
  // may have been left inside a token); the acknowledgement is a message ending in a DONE
  // token with the attention bit.
  std::string tail = s.message.substr(s.position);
  bool complete = s.message_complete;
  s.message.clear();
  s.position = 0;
  for (;;) {
    while (!complete) {
      auto read = s.read_packet();
      if (!read && read.error().kind == TdsError::Kind::Io &&
          read.error().text.ends_with("the server closed the connection"))
        return fail(protocol_error("Never got a DONE token acknowledging the Attention signal."));
      auto packet = TAVOLK_TRY(std::move(read));
      tail += packet.payload;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      complete = (packet.status & kStatusEom) != 0;
    }
    if (tail.size() >= 13) {
      std::string_view done = std::string_view(tail).substr(tail.size() - 13);
      if (static_cast<std::uint8_t>(done[0]) == kTokenDone &&
          (little_endian(done.substr(1, 2)) & kDoneAttention))
        return {};
    }
    tail.clear();
    complete = false;
  }
}

}  // namespace tavolk::sqlserver
