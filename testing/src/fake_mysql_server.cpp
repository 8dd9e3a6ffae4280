/*
 * Plays the server side of the MySQL client protocol, so that tests can run a client against
 * scripted answers. The listener hands each accepted socket to serve, which sends a greeting,
 * moves to TLS when the client asks for it, lets the script judge the sign-in and then passes it
 * one command after another. The mysql_wire functions build payloads only; FakeMysqlConnection
 * adds the packet headers. Its sequence number is set by read_packet and advanced by each framed
 * packet, so a reply has to follow the read it answers.
 */
#include "tavolk/testing/fake_mysql_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavolk::testing {

namespace {

// Capabilities of the greeting: protocol 4.1 with plugin sign-in, connection attributes,
// several statements and results; no TLS, no compression, EOF packets kept. The lowest bit
// (CLIENT_LONG_PASSWORD) also tells a MariaDB client that this is a MySQL server.
constexpr std::uint32_t kCapabilities = 0x00000001 | 0x00000004 | 0x00000008 | 0x00000200 |
                                        0x00002000 | 0x00008000 | 0x00010000 | 0x00020000 |
                                        0x00040000 | 0x00080000 | 0x00100000 | 0x00200000;
// Joins the greeting only when a certificate is loaded; the client sets the same bit to ask for
// TLS.
constexpr std::uint32_t kClientSsl = 0x00000800;
constexpr std::uint8_t kUtf8mb4GeneralCi = 45;
// The client's request for TLS: its capabilities, packet size, character set and filler.
constexpr std::size_t kSslRequestBytes = 32;
constexpr std::uint8_t kComQuit = 0x01;

// Lowest byte first; bits above the given width are dropped. 1024 in 4 bytes gives 00 04 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Needs at least four bytes and does not check; serve compares the size with kSslRequestBytes
// first.
std::uint32_t read_le32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string greeting(std::uint32_t id, const std::string& method, std::uint32_t capabilities) {
  std::string out;
  out.push_back(10);
  out += "8.0.36-fake";
  out.push_back('\0');
  put_le(out, id, 4);
  // The challenge travels in two pieces, eight bytes here and the rest after the filler; the
  // client joins them.
  out += FakeMysqlServer::kChallenge.substr(0, 8);
  out.push_back('\0');
  // The capability bits are split too, the low 16 here and the high 16 after the status. Without
  // TLS they are 0x003fa20d, so 0xa20d goes first and 0x003f later; with TLS the low half is
  // 0xaa0d.
  put_le(out, capabilities & 0xffff, 2);
  out.push_back(static_cast<char>(kUtf8mb4GeneralCi));
  put_le(out, 0x0002, 2);  // autocommit
  put_le(out, capabilities >> 16, 2);
  out.push_back(21);  // challenge length with its terminating zero
  out.append(10, '\0');
  out += FakeMysqlServer::kChallenge.substr(8);
  out.push_back('\0');
  out += method;
  out.push_back('\0');
  return out;
}

}  // namespace

namespace mysql_wire {

// Small values take one byte, larger ones a marker that tells the width: 250 is fa, 251 is fc fb
// 00, 65536 is fd 00 00 01. No number starts with fb, which lets row use it for NULL.
std::string lenenc_int(std::uint64_t value) {
  std::string out;
  if (value < 251) {
    out.push_back(static_cast<char>(value));
  } else if (value < (1u << 16)) {
    out.push_back(static_cast<char>(0xfc));
    put_le(out, value, 2);
  } else if (value < (1u << 24)) {
    out.push_back(static_cast<char>(0xfd));
    put_le(out, value, 3);
  } else {
    out.push_back(static_cast<char>(0xfe));
    put_le(out, value, 8);
  }
  return out;
}

std::string lenenc_text(std::string_view text) {
  return lenenc_int(text.size()) + std::string(text);
}

std::string ok(std::uint64_t affected_rows, std::uint16_t status) {
  std::string out(1, '\0');
  out += lenenc_int(affected_rows);
  // The last insert id, zero here; the two zero bytes after the status are the warning count.
  out += lenenc_int(0);
  put_le(out, status, 2);
  put_le(out, 0, 2);
  return out;
}

// Five bytes in all, with the warning count before the status, the opposite order to ok.
std::string eof(std::uint16_t status) {
  std::string out(1, static_cast<char>(0xfe));
  put_le(out, 0, 2);
  put_le(out, status, 2);
  return out;
}

std::string error(std::uint16_t code, std::string_view sqlstate, std::string_view message) {
  std::string out(1, static_cast<char>(0xff));
  put_le(out, code, 2);
  out.push_back('#');
  // The client takes five characters after the # as the SQL state, so a longer one is cut to keep
  // it out of the message.
  out += std::string(sqlstate).substr(0, 5);
  out += message;
  return out;
}

std::string column_count(std::uint64_t count) {
  return lenenc_int(count);
}

std::string column(std::string_view name, std::uint8_t type) {
  std::string out = lenenc_text("def") + lenenc_text("") + lenenc_text("") + lenenc_text("") +
                    lenenc_text(name) + lenenc_text(name);
  // Length of the fixed fields that follow: 2 for the character set, 4 width, 1 type, 2 flags, 1
  // decimals and 2 filler make 12.
  out.push_back(0x0c);
  // Text in utf8mb4; anything else binary, 20 characters wide, as servers describe numbers.
  constexpr std::uint8_t kVarString = 0xfd;
  constexpr std::uint8_t kBinary = 63;
  put_le(out, type == kVarString ? kUtf8mb4GeneralCi : kBinary, 2);
  put_le(out, type == kVarString ? 1024 : 20, 4);
  out.push_back(static_cast<char>(type));
  put_le(out, 0, 2);
  out.push_back('\0');
  put_le(out, 0, 2);
  return out;
}

// NULL is the single byte fb and an empty string is 00, so the two stay apart. The cells "ab" and
// NULL give 02 61 62 fb.
std::string row(const std::vector<std::optional<std::string>>& cells) {
  std::string out;
  for (const auto& cell : cells) {
    if (cell)
      out += lenenc_text(*cell);
    else
      out.push_back(static_cast<char>(0xfb));
  }
  return out;
}

// Nothing is added after the data, so a caller that wants a closing zero passes it as part of the
// data.
std::string auth_switch(std::string_view method, std::string_view data) {
  std::string out(1, static_cast<char>(0xfe));
  out += method;
  out.push_back('\0');
  out += data;
  return out;
}

}  // namespace mysql_wire

// Frees only the TLS session: SSL_set_fd leaves the descriptor to the listener, which closes it
// once the connection's thread has ended.
FakeMysqlConnection::~FakeMysqlConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// From the moment ssl_ is set, receive and send_all go through it, so this is called between two
// packets.
bool FakeMysqlConnection::start_tls(SSL_CTX* context) {
  ssl_ = SSL_new(context);
  SSL_set_fd(ssl_, fd_);
  return SSL_accept(ssl_) == 1;
}

long FakeMysqlConnection::receive(char* into, std::size_t size) {
  if (ssl_ != nullptr) return SSL_read(ssl_, into, static_cast<int>(size));
  return ::recv(fd_, into, size, 0);
}

bool FakeMysqlConnection::send_all(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Either call may take only part of the bytes; the loop goes on from there.
    long n = ssl_ != nullptr
                 ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                 : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> FakeMysqlConnection::read_packet() {
  // Never more than the packet: a client that asked for TLS sends its handshake right after
  // the request, and those bytes belong to the TLS session.
  auto fill = [&](std::size_t size) {
    char chunk[16384];
    while (buffer_.size() < size) {
      long n = receive(chunk, std::min(sizeof chunk, size - buffer_.size()));
      if (n <= 0) return false;
      // Recorded as received, so after start_tls this is the decrypted text, and a packet cut
      // short is still recorded in part.
      record_(std::string_view(chunk, static_cast<std::size_t>(n)));
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  // The size given to fill counts from the start of buffer_: first the 4-byte header, then header
  // and payload. The header 05 00 00 01 means five payload bytes, and sequence_ becomes 2 for the
  // reply; 255 wraps to 0.
  if (!fill(4)) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(buffer_[0]) |
                       (static_cast<unsigned char>(buffer_[1]) << 8) |
                       (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[2])) << 16);
  sequence_ = static_cast<std::uint8_t>(static_cast<unsigned char>(buffer_[3]) + 1);
  if (!fill(4 + length)) return std::nullopt;
  std::string payload = buffer_.substr(4, length);
  buffer_.erase(0, 4 + length);
  return payload;
}

std::string FakeMysqlConnection::frame(std::string_view payload) {
  // A payload of 16 MiB less one byte or more goes in packets of that size, each with the
  // next sequence number, the last one shorter (empty when the payload fills them all).
  constexpr std::size_t kMostPerPacket = 0xffffff;
  std::string out;
  std::size_t at = 0;
  while (true) {
    // A payload of 16777220 bytes gives one packet of 16777215 and one of 5. An empty payload
    // still gives one packet, a bare header.
    std::size_t size = std::min(kMostPerPacket, payload.size() - at);
    put_le(out, size, 3);
    out.push_back(static_cast<char>(sequence_++));
    out += payload.substr(at, size);
    at += size;
    if (size < kMostPerPacket) return out;
  }
}

bool FakeMysqlConnection::write_packet(std::string_view payload) {
  return send_all(frame(payload));
}

bool FakeMysqlConnection::write_packets(const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& payload : payloads) out += frame(payload);
  return send_all(out);
}

// Adds no header and leaves sequence_ alone, so a script can send bytes that form no valid packet.
bool FakeMysqlConnection::write_raw(std::string_view bytes) {
  return send_all(bytes);
}

// Two columns and three rows make 8 packets: the count, 2 definitions, EOF, 3 rows, EOF. Without
// rows both EOF packets are still sent.
bool FakeMysqlConnection::write_result(
    const std::vector<std::string>& columns,
    const std::vector<std::vector<std::optional<std::string>>>& rows) {
  std::vector<std::string> packets{mysql_wire::column_count(columns.size())};
  for (const std::string& name : columns) packets.push_back(mysql_wire::column(name));
  packets.push_back(mysql_wire::eof());
  for (const auto& cells : rows) packets.push_back(mysql_wire::row(cells));
  packets.push_back(mysql_wire::eof());
  return write_packets(packets);
}

namespace {

// Fills in missing handlers, so that serve can call both without a check: by default any sign-in
// and any command gets an OK.
FakeMysqlScript with_defaults(FakeMysqlScript script) {
  if (!script.sign_in)
    script.sign_in = [](FakeMysqlConnection& connection, const std::string&) {
      return connection.write_packet(mysql_wire::ok());
    };
  if (!script.command)
    script.command = [](FakeMysqlConnection& connection, std::uint8_t, const std::string&) {
      return connection.write_packet(mysql_wire::ok());
    };
  return script;
}

}  // namespace

void FakeMysqlServer::FreeTls::operator()(SSL_CTX* context) const {
  SSL_CTX_free(context);
}

std::unique_ptr<SSL_CTX, FakeMysqlServer::FreeTls> FakeMysqlServer::load_tls(
    const FakeMysqlScript& script) {
  // No certificate means a null context, and serve then neither offers TLS nor looks for a request
  // for it.
  if (script.tls_cert_file.empty()) return nullptr;
  std::unique_ptr<SSL_CTX, FreeTls> context(SSL_CTX_new(TLS_server_method()));
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context.get(), script.tls_cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), script.tls_key_file.c_str(), SSL_FILETYPE_PEM) !=
          1)
    throw std::runtime_error("the fake MySQL server could not load its certificate");
  return context;
}

FakeMysqlServer::FakeMysqlServer(FakeMysqlScript script)
    : script_(with_defaults(std::move(script))),
      tls_(load_tls(script_)),
      listener_([this](int fd, int number) { serve(fd, static_cast<std::uint32_t>(number) + 1); }) {
}

FakeMysqlServer::~FakeMysqlServer() = default;

// Returns a copy, because connection threads may still be appending. Bytes of simultaneous
// connections are mixed in order of arrival.
std::string FakeMysqlServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeMysqlServer::serve(int fd, std::uint32_t id) {
  // TLS writes go through write(), which raises SIGPIPE once the client has gone: this thread
  // takes the error instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Replies of several packets go out in several sends: without this each later one would
  // wait for the client's delayed acknowledgement of the one before.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  FakeMysqlConnection connection(fd, [this](std::string_view bytes) {
    std::lock_guard lock(mutex_);
    received_.append(bytes);
  });
  std::uint32_t capabilities = kCapabilities | (tls_ ? kClientSsl : 0);
  bool going = connection.write_packet(
      script_.greeting ? *script_.greeting : greeting(id, script_.greeting_method, capabilities));
  std::optional<std::string> response = going ? connection.read_packet() : std::nullopt;
  // The request is a sign-in response cut off before the user name: 4 + 4 + 1 + 23 bytes make 32.
  // The size test also guards read_le32.
  if (response && tls_ && response->size() == kSslRequestBytes &&
      (read_le32(*response) & kClientSsl) != 0) {
    if (script_.stall_tls && script_.stall_tls(static_cast<int>(id) - 1)) {
      // Leaves the handshake unanswered but keeps draining the socket until the client gives up or
      // the server stops. These bytes bypass the connection, so received does not show them.
      char sink[4096];
      while (!listener_.stopping() && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
    // The client repeats its response inside TLS, now complete; sign_in gets that second packet.
    response = connection.start_tls(tls_.get()) ? connection.read_packet() : std::nullopt;
  }
  going = response && script_.sign_in(connection, *response);
  while (going && !listener_.stopping()) {
    std::optional<std::string> packet = connection.read_packet();
    // An empty packet has no command byte to read, so it ends the connection like a closed socket.
    if (!packet || packet->empty()) break;
    auto command = static_cast<std::uint8_t>((*packet)[0]);
    if (command == kComQuit) break;
    going = script_.command(connection, command, packet->substr(1));
  }
}

}  // namespace tavolk::testing
