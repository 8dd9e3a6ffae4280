/*
 * Opens a separate connection to a MySQL server, takes it through the greeting and the TLS
 * handshake, and returns the fingerprint of the certificate it accepted. Socket work is
 * asynchronous on a local io_context; run_until drives it until a callback sets a flag, with the
 * same deadline passed to each step. The TLS session works in memory only, and the handshake loop
 * carries its bytes to and from the socket. The protocol fixes the order of the steps, and the
 * first failure ends the check with a ClientError.
 */
#include "tls_check.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <span>
#include <vector>

#include "tavolk/core/tls.hpp"

namespace tavolk::mysql {

namespace {

// The greeting is a few dozen bytes; anything near this is not a MySQL server.
constexpr std::size_t kMaxGreetingBytes = 64 * 1024;
// Capability bits of the MySQL handshake. All four go into the TLS request, and kClientSsl is also
// looked for in the server's greeting.
constexpr std::uint32_t kClientLongPassword = 0x1;
constexpr std::uint32_t kClientProtocol41 = 0x200;
constexpr std::uint32_t kClientSsl = 0x800;
constexpr std::uint32_t kClientSecureConnection = 0x8000;
constexpr std::uint8_t kUtf8mb4GeneralCi = 45;
// The trust store is the system bundle or a test CA; either is far below this.
constexpr std::uint64_t kTrustStoreLimit = 8u << 20;

ClientError refused(std::string text) {
  return ClientError::client(std::move(text));
}

// Runs the io_context until `done` or the deadline; on expiry cancels what is pending.
template <class Done>
bool run_until(asio::io_context& io, asio::ip::tcp::socket& socket, Deadline deadline, Done done) {
  // A context that ran out of work stays stopped until restarted.
  io.restart();
  while (!done()) {
    // A count of 0 is not enough to give up; the clock must have reached the deadline as well.
    // After a handler has run, done() is asked again first, so a result that arrives right at the
    // deadline still counts.
    if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) {
      asio::error_code ignored;
      socket.cancel(ignored);
      io.restart();
      // Cancelled socket operations still call their handlers, with an error. They have to run
      // before this returns because they write to the caller's locals through references.
      io.run();
      return false;
    }
  }
  return true;
}

}  // namespace

Expected<std::string, ClientError> mysql_pin_server_certificate(const TlsCheckTarget& target,
                                                                Deadline deadline) {
  // The socket and the resolver both use io, so it is declared first and destroyed last.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::resolver resolver(io);

  // Resolve and connect.
  bool finished = false;
  asio::error_code error;
  // One flag covers both steps: a failed resolve sets it at once, while a successful one starts
  // the connect, whose handler sets it. async_connect tries the resolved endpoints in turn until
  // one accepts.
  resolver.async_resolve(
      target.address, std::to_string(target.port),
      [&](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (ec) {
          error = ec;
          finished = true;
          return;
        }
        asio::async_connect(socket, results, [&](const asio::error_code& ec2, const auto&) {
          error = ec2;
          finished = true;
        });
      });
  if (!run_until(io, socket, deadline, [&] { return finished; })) {
    resolver.cancel();
    return fail(ClientError::timeout());
  }
  // The message names the configured host, not the dialled address, which may be the local end of
  // a tunnel.
  if (error)
    return fail(refused("Can't connect to server on '" + target.configured_host + "' (" +
                        error.message() + ")"));

  // async_read completes only when all `size` bytes have arrived or an error occurs, so success
  // means that the buffer is full. The handler refers to `done` and `ec`, which stay alive until
  // run_until returns.
  auto read_exact = [&](std::byte* into, std::size_t size) -> Expected<void, ClientError> {
    bool done = false;
    asio::error_code ec;
    asio::async_read(socket, asio::buffer(into, size), [&](const asio::error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(io, socket, deadline, [&] { return done; })) return fail(ClientError::timeout());
    if (ec)
      return fail(refused("Lost connection to server while asking for TLS (" + ec.message() + ")"));
    return {};
  };
  // The counterpart of read_exact: async_write finishes after the last byte or on an error, and
  // the caller's buffer must stay valid until then.
  auto write_all = [&](const std::byte* from, std::size_t size) -> Expected<void, ClientError> {
    bool done = false;
    asio::error_code ec;
    asio::async_write(socket, asio::buffer(from, size),
                      [&](const asio::error_code& e, std::size_t) {
                        ec = e;
                        done = true;
                      });
    if (!run_until(io, socket, deadline, [&] { return done; })) return fail(ClientError::timeout());
    if (ec)
      return fail(refused("Lost connection to server while asking for TLS (" + ec.message() + ")"));
    return {};
  };

  // The server's greeting.
  std::array<std::byte, 4> header{};
  TAVOLK_CHECK(read_exact(header.data(), header.size()));
  // The payload length is three bytes, little-endian: 4a 00 00 means 74. The fourth header byte,
  // the sequence number, is not examined.
  std::size_t length = static_cast<std::size_t>(header[0]) |
                       (static_cast<std::size_t>(header[1]) << 8) |
                       (static_cast<std::size_t>(header[2]) << 16);
  // Checked before the vector is sized from it, so the peer cannot ask for a large allocation, and
  // an empty payload never reaches byte_at(0).
  if (length == 0 || length > kMaxGreetingBytes)
    return fail(refused("The server did not greet like a MySQL server"));
  std::vector<std::byte> greeting(length);
  TAVOLK_CHECK(read_exact(greeting.data(), greeting.size()));
  auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(greeting[i]); };
  if (byte_at(0) == 0xff) {
    // An error instead of a greeting ("Host ... is blocked", "Too many connections").
    std::size_t start = 3;
    // A '#' introduces a five-character SQL state, so the text begins at 3 + 6 = 9. If the packet
    // ends earlier, the loop does not run and the message is empty.
    if (length > start && byte_at(start) == '#') start += 6;
    std::string message;
    for (std::size_t i = start; i < length; ++i) message.push_back(static_cast<char>(greeting[i]));
    return fail(ClientError{byte_at(1) | (static_cast<unsigned>(byte_at(2)) << 8), "HY000", message,
                            true, false});
  }
  // The offsets below hold for protocol version 10 only.
  if (byte_at(0) != 10) return fail(refused("The server did not greet like a MySQL server"));
  std::size_t i = 1;
  while (i < length && byte_at(i) != 0) ++i;  // server version
  // With version "8.0.36" in bytes 1 to 6 the NUL is at 7, so i becomes 21 and the capability
  // bytes are 21 and 22.
  i += 1 + 4 + 8 + 1;                         // NUL, thread id, scramble part, filler
  // This also catches a version text without a NUL: i stopped at length and is now 14 past it.
  if (i + 2 > length) return fail(refused("The server did not greet like a MySQL server"));
  // Only the lower 16 capability bits are read here, which is enough because kClientSsl is 0x800.
  std::uint32_t capabilities = byte_at(i) | (static_cast<std::uint32_t>(byte_at(i + 1)) << 8);
  if ((capabilities & kClientSsl) == 0)
    return fail(refused("TLS is required, but the server does not support it"));

  // The TLS request, exactly as a client sends it before its handshake.
  std::array<std::byte, 36> request{};
  // The payload length without the 4-byte header: 36 - 4 = 32. Bytes 1 and 2 of the length stay
  // zero.
  request[0] = std::byte{32};
  request[3] = std::byte{1};  // sequence number
  std::uint32_t flags =
      kClientLongPassword | kClientProtocol41 | kClientSsl | kClientSecureConnection;
  // Little-endian, whatever the host's byte order: the flags add up to 0x8a01 and are sent as 01
  // 8a 00 00.
  for (int k = 0; k < 4; ++k) request[4 + k] = static_cast<std::byte>((flags >> (8 * k)) & 0xff);
  std::uint32_t max_packet = 16u << 20;
  for (int k = 0; k < 4; ++k)
    request[8 + k] = static_cast<std::byte>((max_packet >> (8 * k)) & 0xff);
  // The 23 bytes after this one are filler and stay zero from the initialisation. Once the request
  // is sent, the server expects TLS records, so no further plain packet may follow.
  request[12] = std::byte{kUtf8mb4GeneralCi};
  TAVOLK_CHECK(write_all(request.data(), request.size()));

  // TLS over memory buffers, so every socket operation keeps the deadline (and no SIGPIPE).
  // The session checks the chain against the trust store and the certificate against the
  // configured host, whatever address was dialled.
  const std::string store = "Cannot read the trusted certificates \"" + target.ca_file + "\"";
  tls::CaFileRules rules{kTrustStoreLimit,
                         false,
                         store + ": {}",
                         store + ": not a file",
                         store + ": too large",
                         store + ": {}",
                         store + ": no certificates"};
  auto roots = tls::load_ca_file(target.ca_file, rules);
  if (!roots) return fail(refused(roots.error().text()));
  auto context = tls::ClientContext::create(*roots);
  if (!context) return fail(refused(context.error().text));
  auto started = tls::MemoryTlsSession::start(*context, target.configured_host);
  if (!started) return fail(refused(started.error().text));
  tls::MemoryTlsSession session = std::move(*started);

  std::vector<std::byte> buffer(16 * 1024);
  while (true) {
    auto done = session.handshake();
    // Output is taken and sent before the result is examined. The last handshake message therefore
    // leaves before the loop breaks, and whatever a failing handshake produced is sent too. If
    // that write fails, its error is returned instead of the TLS one.
    std::vector<std::byte> out = session.take_output();
    if (!out.empty()) TAVOLK_CHECK(write_all(out.data(), out.size()));
    if (!done) {
      if (done.error().kind == tls::TlsError::Kind::Certificate)
        return fail(refused("TLS certificate verification failed: " + done.error().text));
      return fail(refused("TLS handshake failed: " + done.error().text));
    }
    // False means that the handshake needs more bytes from the server, so the loop goes on to
    // read.
    if (*done) break;
    bool read = false;
    asio::error_code ec;
    std::size_t got = 0;
    // A read of whatever has arrived, since the size of the server's next message is unknown here;
    // read_exact would wait for bytes that may never come.
    socket.async_read_some(asio::buffer(buffer), [&](const asio::error_code& e, std::size_t n) {
      ec = e;
      got = n;
      read = true;
    });
    if (!run_until(io, socket, deadline, [&] { return read; })) return fail(ClientError::timeout());
    if (ec)
      return fail(
          refused("Lost connection to server during the TLS handshake (" + ec.message() + ")"));
    session.put_input(std::span<const std::byte>(buffer.data(), got));
  }

  // A borrowed pointer: it must not be freed, and it is valid only while `session` lives.
  X509* certificate = SSL_get0_peer_certificate(session.native());
  if (certificate == nullptr) return fail(refused("The server sent no TLS certificate"));
  if (!tls::certificate_matches_host(certificate, target.configured_host))
    return fail(refused("TLS certificate verification failed: the certificate is not for " +
                        target.configured_host));

  // Room for any digest OpenSSL makes; X509_digest sets digest_size to the bytes used, 20 for
  // SHA-1.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &digest_size) != 1)
    return fail(refused("Cannot read the server's certificate"));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fingerprint;
  // The high half of a byte comes first, and a colon goes before every byte but the first. Twenty
  // bytes give 40 digits and 19 colons, 59 characters.
  for (unsigned k = 0; k < digest_size; ++k) {
    if (k > 0) fingerprint.push_back(':');
    fingerprint.push_back(kHex[digest[k] >> 4]);
    fingerprint.push_back(kHex[digest[k] & 0xf]);
  }
  // The server sees this connection end at the close; it never signed in.
  asio::error_code ignored;
  socket.close(ignored);
  return fingerprint;
}

}  // namespace tavolk::mysql
