#include "tls_check.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <vector>

namespace tavolk::mysql {

namespace {

// The greeting is a few dozen bytes; anything near this is not a MySQL server.
constexpr std::size_t kMaxGreetingBytes = 64 * 1024;
constexpr std::uint32_t kClientLongPassword = 0x1;
constexpr std::uint32_t kClientProtocol41 = 0x200;
constexpr std::uint32_t kClientSsl = 0x800;
constexpr std::uint32_t kClientSecureConnection = 0x8000;
constexpr std::uint8_t kUtf8mb4GeneralCi = 45;

ClientError refused(std::string text) {
  return ClientError::client(std::move(text));
}

// Runs the io_context until `done` or the deadline; on expiry cancels what is pending.
template <class Done>
bool run_until(asio::io_context& io, asio::ip::tcp::socket& socket, Deadline deadline, Done done) {
  // A context that ran out of work stays stopped until restarted.
  io.restart();
  while (!done()) {
    if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) {
      asio::error_code ignored;
      socket.cancel(ignored);
      io.restart();
      io.run();
      return false;
    }
  }
  return true;
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS handshake failed";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

bool is_ip_address(const std::string& text) {
  unsigned char probe[16];
  return inet_pton(AF_INET, text.c_str(), probe) == 1 || inet_pton(AF_INET6, text.c_str(), probe) == 1;
}

}  // namespace

bool certificate_matches_configured_host(X509* certificate, std::string_view host) {
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // An address is checked against the certificate's IP entries, anything else as a name.
  if (X509_check_ip_asc(certificate, name.c_str(), 0) == 1) return true;
  if (is_ip_address(name)) return false;
  return X509_check_host(certificate, name.data(), name.size(),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

Expected<std::string, ClientError> mysql_pin_server_certificate(const TlsCheckTarget& target,
                                                                Deadline deadline) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::resolver resolver(io);

  // Resolve and connect.
  bool finished = false;
  asio::error_code error;
  resolver.async_resolve(target.address, std::to_string(target.port),
                         [&](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                           if (ec) {
                             error = ec;
                             finished = true;
                             return;
                           }
                           asio::async_connect(socket, results,
                                               [&](const asio::error_code& ec2, const auto&) {
                                                 error = ec2;
                                                 finished = true;
                                               });
                         });
  if (!run_until(io, socket, deadline, [&] { return finished; })) {
    resolver.cancel();
    return fail(ClientError::timeout());
  }
  if (error)
    return fail(refused("Can't connect to server on '" + target.configured_host + "' (" +
                        error.message() + ")"));

  auto read_exact = [&](std::byte* into, std::size_t size) -> Expected<void, ClientError> {
    bool done = false;
    asio::error_code ec;
    asio::async_read(socket, asio::buffer(into, size), [&](const asio::error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(io, socket, deadline, [&] { return done; })) return fail(ClientError::timeout());
    if (ec) return fail(refused("Lost connection to server while asking for TLS (" + ec.message() + ")"));
    return {};
  };
  auto write_all = [&](const std::byte* from, std::size_t size) -> Expected<void, ClientError> {
    bool done = false;
    asio::error_code ec;
    asio::async_write(socket, asio::buffer(from, size), [&](const asio::error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(io, socket, deadline, [&] { return done; })) return fail(ClientError::timeout());
    if (ec) return fail(refused("Lost connection to server while asking for TLS (" + ec.message() + ")"));
    return {};
  };

  // The server's greeting.
  std::array<std::byte, 4> header{};
  TAVOLK_CHECK(read_exact(header.data(), header.size()));
  std::size_t length = static_cast<std::size_t>(header[0]) |
                       (static_cast<std::size_t>(header[1]) << 8) |
                       (static_cast<std::size_t>(header[2]) << 16);
  if (length == 0 || length > kMaxGreetingBytes)
    return fail(refused("The server did not greet like a MySQL server"));
  std::vector<std::byte> greeting(length);
  TAVOLK_CHECK(read_exact(greeting.data(), greeting.size()));
  auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(greeting[i]); };
  if (byte_at(0) == 0xff) {
    // An error instead of a greeting ("Host ... is blocked", "Too many connections").
    std::size_t start = 3;
    if (length > start && byte_at(start) == '#') start += 6;
    std::string message;
    for (std::size_t i = start; i < length; ++i) message.push_back(static_cast<char>(greeting[i]));
    return fail(ClientError{byte_at(1) | (static_cast<unsigned>(byte_at(2)) << 8), "HY000", message,
                            true, false});
  }
  if (byte_at(0) != 10) return fail(refused("The server did not greet like a MySQL server"));
  std::size_t i = 1;
  while (i < length && byte_at(i) != 0) ++i;  // server version
  i += 1 + 4 + 8 + 1;                         // NUL, thread id, scramble part, filler
  if (i + 2 > length) return fail(refused("The server did not greet like a MySQL server"));
  std::uint32_t capabilities = byte_at(i) | (static_cast<std::uint32_t>(byte_at(i + 1)) << 8);
  if ((capabilities & kClientSsl) == 0)
    return fail(refused("TLS is required, but the server does not support it"));

  // The TLS request, exactly as a client sends it before its handshake.
  std::array<std::byte, 36> request{};
  request[0] = std::byte{32};
  request[3] = std::byte{1};  // sequence number
  std::uint32_t flags = kClientLongPassword | kClientProtocol41 | kClientSsl | kClientSecureConnection;
  for (int k = 0; k < 4; ++k) request[4 + k] = static_cast<std::byte>((flags >> (8 * k)) & 0xff);
  std::uint32_t max_packet = 16u << 20;
  for (int k = 0; k < 4; ++k) request[8 + k] = static_cast<std::byte>((max_packet >> (8 * k)) & 0xff);
  request[12] = std::byte{kUtf8mb4GeneralCi};
  TAVOLK_CHECK(write_all(request.data(), request.size()));

  // TLS over memory buffers, so every socket operation keeps the deadline (and no SIGPIPE).
  std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(refused(openssl_error_text()));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context.get(), target.ca_file.c_str(), nullptr) != 1)
    return fail(refused("Cannot read the trusted certificates: " + openssl_error_text()));
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
  if (!ssl) return fail(refused(openssl_error_text()));
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), input, output);
  SSL_set_connect_state(ssl.get());
  if (!is_ip_address(target.configured_host))
    SSL_set_tlsext_host_name(ssl.get(), target.configured_host.c_str());

  std::vector<std::byte> buffer(16 * 1024);
  while (true) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl.get());
    char* pending = nullptr;
    long pending_size = BIO_get_mem_data(output, &pending);
    if (pending_size > 0) {
      std::vector<std::byte> out(reinterpret_cast<std::byte*>(pending),
                                 reinterpret_cast<std::byte*>(pending) + pending_size);
      (void)BIO_reset(output);
      TAVOLK_CHECK(write_all(out.data(), out.size()));
    }
    if (result == 1) break;
    int reason = SSL_get_error(ssl.get(), result);
    if (reason != SSL_ERROR_WANT_READ) {
      long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK)
        return fail(refused(std::string("TLS certificate verification failed: ") +
                            X509_verify_cert_error_string(verify)));
      return fail(refused("TLS handshake failed: " + openssl_error_text()));
    }
    bool done = false;
    asio::error_code ec;
    std::size_t got = 0;
    socket.async_read_some(asio::buffer(buffer), [&](const asio::error_code& e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    if (!run_until(io, socket, deadline, [&] { return done; })) return fail(ClientError::timeout());
    if (ec) return fail(refused("Lost connection to server during the TLS handshake (" + ec.message() + ")"));
    BIO_write(input, buffer.data(), static_cast<int>(got));
  }

  X509* certificate = SSL_get0_peer_certificate(ssl.get());
  if (certificate == nullptr) return fail(refused("The server sent no TLS certificate"));
  if (!certificate_matches_configured_host(certificate, target.configured_host))
    return fail(refused("TLS certificate verification failed: the certificate is not for " +
                        target.configured_host));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &digest_size) != 1)
    return fail(refused(openssl_error_text()));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fingerprint;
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
