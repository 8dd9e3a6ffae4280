/*
 * Checks the client side of TLS: loading CA files, building a context from them, and verifying the
 * peer's certificate against the configured host. TlsTest makes a folder with fresh certificates
 * for each test, and its helpers turn a CA file into a bundle and the bundle into a context.
 * MemoryServer then exchanges bytes with a MemoryTlsSession inside one thread, without sockets.
 * LoopbackTlsServer answers one real TCP connection from its own thread, for the Asio stream and
 * for sessions that move onto a socket after their handshake.
 */
#include "tavolk/core/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tavolk/core/tls_stream.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::tls {
namespace {

using testing::TempFolder;
using testing::TestCertificates;

// Each failure gets its own short text, so a test can tell from the text alone which rule refused
// the file. "{}" is where the detail goes. The values are given by position, so their order must
// follow the fields of CaFileRules; invalid_certificate is left at its default.
CaFileRules test_rules(std::uint64_t max_bytes = 1 << 20) {
  return {max_bytes,   false,         "unreadable: {}", "not a file",
          "too large", "bad pem: {}", "no certificates"};
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the caller loads the file. An existing file is replaced, which lets a test reuse one path.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : certificates_(testing::make_test_certificates(folder_.path())) {}

  // EXPECT is used instead of ASSERT because GoogleTest's fatal checks need a function that
  // returns void.
  CaBundle bundle(const std::filesystem::path& file) {
    auto loaded = load_ca_file(file, test_rules());
    EXPECT_TRUE(loaded) << loaded.error().text();
    return std::move(loaded).value();
  }
  ClientContext context(const TrustRoots& roots) {
    auto made = ClientContext::create(roots);
    EXPECT_TRUE(made) << made.error().text;
    return std::move(made).value();
  }

  // Must stay ahead of certificates_: members are built in the order of declaration, and the
  // certificates are written into this folder.
  TempFolder folder_;
  TestCertificates certificates_;
};

// ---- CA files ----

TEST_F(TlsTest, CaFileFailuresUseTheCallersTexts) {
  const auto missing = folder_.path() / "missing.pem";
  auto not_there = load_ca_file(missing, test_rules());
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error().kind(), CoreError::Kind::InvalidInput);
  // The system's reason takes the place of "{}" in the unreadable text.
  EXPECT_EQ(not_there.error().text(), "unreadable: No such file or directory (os error 2)");

  auto folder = load_ca_file(folder_.path(), test_rules());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "not a file");

  // A FIFO is refused without waiting for a writer.
  const auto fifo = folder_.path() / "fifo";
  // Nothing opens the other end, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = load_ca_file(fifo, test_rules());
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "not a file");

  const auto plain = folder_.path() / "plain.pem";
  write_text(plain, "just some text\n");
  auto empty = load_ca_file(plain, test_rules());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no certificates");

  // A certificate block whose content is not base64.
  const auto broken = folder_.path() / "broken.pem";
  write_text(broken, "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  auto bad = load_ca_file(broken, test_rules());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("bad pem: ")) << bad.error().text();
  // The prefix alone would satisfy the check above; the size shows that a detail follows it.
  EXPECT_GT(bad.error().text().size(), std::string("bad pem: ").size());

  // Base64 that is not a certificate.
  write_text(broken, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // AAAA decodes to three zero bytes, so the base64 step succeeds and the failure comes from
  // parsing the certificate. With no invalid_certificate text set, the bad PEM text is used for
  // this too.
  auto not_der = load_ca_file(broken, test_rules());
  ASSERT_FALSE(not_der);
  EXPECT_TRUE(not_der.error().text().starts_with("bad pem: ")) << not_der.error().text();
  // ... worded apart when the caller has a text for it.
  CaFileRules apart = test_rules();
  apart.invalid_certificate = "not a certificate: {}";
  auto refused = load_ca_file(broken, apart);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("not a certificate: ")) << refused.error().text();

  // A NUL would cut the path short at the system: the good file before it is not read.
  std::string cut = certificates_.ca_file.native() + std::string("\0.junk", 6);
  // The explicit length 6 above keeps the NUL and what follows it. Without it the added string
  // would end at the NUL and be empty, and the path would name the good file.
  auto shortened = load_ca_file(cut, test_rules());
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_TRUE(shortened.error().text().starts_with("path holds a NUL character: "))
      << shortened.error().text();

  // A text without "{}" leaves the detail out.
  CaFileRules terse = test_rules();
  terse.unreadable = "cannot read it";
  auto quiet = load_ca_file(missing, terse);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(), "cannot read it");
}

TEST_F(TlsTest, CaFileSizeLimitIsExactAndOtherSectionsAreSkipped) {
  // A key and a certificate: the key is skipped, the certificate trusted.
  const std::string ca = read_text(certificates_.ca_file);
  const std::string key = read_text(certificates_.key_file);
  const auto file = folder_.path() / "bundle.pem";
  std::string text = key + ca;
  const std::uint64_t limit = text.size() + 100;
  // Text outside PEM blocks is allowed; it pads the file to exactly the limit.
  write_text(file, text + std::string(99, '#') + "\n");
  auto exact = load_ca_file(file, test_rules(limit));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), 1u);
  // The bundle holds the certificate's PEM block byte for byte, and neither the key nor the
  // padding.
  EXPECT_EQ(exact->pem(), ca);

  // 100 signs and a newline add 101 bytes, one over the limit; the 99 signs before added exactly
  // 100.
  write_text(file, text + std::string(100, '#') + "\n");
  auto over = load_ca_file(file, test_rules(limit));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "too large");
}

// The same link is loaded under both rules, so refuse_links alone makes the difference. A refused
// link gets the same text as a folder or a FIFO.
TEST_F(TlsTest, CaFileLinksAreRefusedOnlyWhenAsked) {
  const auto link = folder_.path() / "link.pem";
  std::filesystem::create_symlink(certificates_.ca_file, link);
  EXPECT_TRUE(load_ca_file(link, test_rules()));
  CaFileRules strict = test_rules();
  strict.refuse_links = true;
  auto refused = load_ca_file(link, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not a file");
}

TEST_F(TlsTest, ContextNeedsTls12) {
  ClientContext made = context(bundle(certificates_.ca_file));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(made.native()), TLS1_2_VERSION);
  // Masked, since the mode is a set of flags and others may be on beside this one.
  EXPECT_EQ(SSL_CTX_get_verify_mode(made.native()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

// ---- Host forms, over memory sessions against an in-memory server ----

// A TLS server over memory buffers with one certificate; remembers the SNI it saw.
class MemoryServer {
 public:
  MemoryServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    context_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(context_.get(), cert.c_str());
    SSL_CTX_use_PrivateKey_file(context_.get(), key.c_str(), SSL_FILETYPE_PEM);
    ssl_.reset(SSL_new(context_.get()));
    input_ = BIO_new(BIO_s_mem());
    output_ = BIO_new(BIO_s_mem());
    // The session takes ownership of both BIOs and frees them with itself, so input_ and output_
    // are plain pointers that must not be freed here.
    SSL_set_bio(ssl_.get(), input_, output_);
    SSL_set_accept_state(ssl_.get());
  }

  // Runs client and server until the client's handshake ends; the client's outcome.
  Expected<bool, TlsError> handshake(MemoryTlsSession& client) {
    for (int round = 0; round < 20; ++round) {
      auto done = client.handshake();
      // The client's bytes move before its outcome is looked at. In TLS 1.3 the call that
      // completes the client's handshake also produces its last message, and the server cannot
      // finish without it.
      pass(client);
      if (!done) return done;
      SSL_do_handshake(ssl_.get());
      // OpenSSL keeps one error queue per thread, and client and server share this one. An entry
      // left by the server's step could be taken for the client's at its next call.
      ERR_clear_error();
      // The name is null when the client sent none, as for an IP address, and sni_ then stays
      // empty.
      if (const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name)) sni_ = name;
      take(client);
      // Returns only after take, so anything the server sent on finishing, such as TLS 1.3 session
      // tickets, has already reached the client.
      if (*done) return true;
    }
    return fail(TlsError{TlsError::Kind::Handshake, "no progress"});
  }

  void pass(MemoryTlsSession& client) {
    auto bytes = client.take_output();
    BIO_write(input_, bytes.data(), static_cast<int>(bytes.size()));
  }
  void take(MemoryTlsSession& client) {
    char buffer[16384];
    int got;
    // An empty memory BIO returns -1, which ends the loop; longer output takes several rounds of
    // the buffer.
    while ((got = BIO_read(output_, buffer, sizeof buffer)) > 0)
      client.put_input(std::as_bytes(std::span(buffer, static_cast<std::size_t>(got))));
  }
  SSL* ssl() { return ssl_.get(); }
  const std::string& sni() const { return sni_; }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* input_;
  BIO* output_;
  std::string sni_;
};

// A name is matched without regard to case and sent in lower case. An address is matched against
// the certificate's addresses, with or without brackets, and no server name is sent for it. The
// rows with the other certificate show that the result follows the certificate and not the host
// alone.
TEST_F(TlsTest, HostFormsAgainstTestCertificates) {
  struct Case {
    const char* host;
    bool other_name_certificate;  // the server shows the otherhost.invalid certificate
    bool accepted;
    const char* sni;  // what the server saw as server name
  };
  const Case cases[] = {
      {"localhost", false, true, "localhost"},
      {"LocalHost", false, true, "localhost"},
      {"127.0.0.1", false, true, ""},
      {"::1", false, true, ""},
      {"[::1]", false, true, ""},
      {"otherhost.invalid", false, false, "otherhost.invalid"},
      {"127.0.0.2", false, false, ""},
      {"::2", false, false, ""},
      {"localhost", true, false, "localhost"},
      {"127.0.0.1", true, false, ""},
      {"otherhost.invalid", true, true, "otherhost.invalid"},
  };
  ClientContext client_context = context(bundle(certificates_.ca_file));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.other_name_certificate ? " (other name)" : ""));
    MemoryServer server(
        c.other_name_certificate ? certificates_.other_name_cert_file : certificates_.cert_file,
        c.other_name_certificate ? certificates_.other_name_key_file : certificates_.key_file);
    auto client = MemoryTlsSession::start(client_context, c.host);
    ASSERT_TRUE(client);
    auto done = server.handshake(*client);
    EXPECT_EQ(static_cast<bool>(done), c.accepted);
    if (!done) {
      EXPECT_EQ(done.error().kind, TlsError::Kind::Certificate) << done.error().text;
      // Only the common word is looked for, because OpenSSL words the failure differently for a
      // host name and for an IP address.
      EXPECT_NE(done.error().text.find("mismatch"), std::string::npos) << done.error().text;
    }
    // Holds for refused hosts too: the server name travels in the client's first message, before
    // it sees a certificate.
    EXPECT_EQ(server.sni(), c.sni);
  }
}

TEST_F(TlsTest, CertificateCheckAfterTheFact) {
  FILE* file = std::fopen(certificates_.cert_file.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(certificate, nullptr);
  for (const char* good : {"localhost", "LOCALHOST", "127.0.0.1", "::1", "[::1]"})
    EXPECT_TRUE(certificate_matches_host(certificate, good)) << good;
  // "local" is the start of a name in the certificate and must not match; neither may an empty
  // host.
  for (const char* bad : {"otherhost.invalid", "127.0.0.2", "::2", "", "local"})
    EXPECT_FALSE(certificate_matches_host(certificate, bad)) << bad;
  X509_free(certificate);
}

// The first row matters most: the system store would accept the server, yet the given roots
// replace that store and do not add to it, so the handshake fails.
TEST_F(TlsTest, OnlyTheGivenRootsAreTrusted) {
  struct Case {
    const char* name;
    bool other_ca;           // the client trusts a CA that signed nothing here, else the system
    bool system_is_test_ca;  // SSL_CERT_FILE points OpenSSL's default store at the test CA
    bool accepted;
  };
  const Case cases[] = {
      {"another CA's roots, whatever the system trusts", true, true, false},
      {"the system store, which does not know the test CA", false, false, false},
      {"the system store, made of the test CA", false, true, true},
  };
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied, because a later setenv may invalidate the pointer from getenv. An empty optional
  // records that the variable was not set, which differs from being set to an empty text.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.system_is_test_ca)
      ::setenv("SSL_CERT_FILE", certificates_.ca_file.c_str(), 1);
    else if (saved)
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    // Made after the variable is set, since OpenSSL looks at it when the default store is loaded.
    // No roots means the system store.
    ClientContext client_context =
        context(c.other_ca ? TrustRoots(bundle(certificates_.other_ca_file)) : std::nullopt);
    MemoryServer server(certificates_.cert_file, certificates_.key_file);
    auto client = MemoryTlsSession::start(client_context, "localhost");
    ASSERT_TRUE(client);
    auto done = server.handshake(*client);
    ASSERT_EQ(static_cast<bool>(done), c.accepted);
    if (!done) {
      EXPECT_EQ(done.error().kind, TlsError::Kind::Certificate);
      EXPECT_EQ(done.error().text,
                "certificate verify failed: unable to get local issuer certificate");
    }
  }
  if (saved)
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(TlsTest, MemorySessionCarriesDataBothWaysAndSeesTheClose) {
  ClientContext client_context = context(bundle(certificates_.ca_file));
  MemoryServer server(certificates_.cert_file, certificates_.key_file);
  auto client = MemoryTlsSession::start(client_context, "localhost");
  ASSERT_TRUE(client);
  ASSERT_TRUE(server.handshake(*client));

  const std::string hello = "hello server";
  ASSERT_TRUE(client->write(std::as_bytes(std::span(hello))));
  server.pass(*client);
  char received[64] = {};
  int got = SSL_read(server.ssl(), received, sizeof received);
  ASSERT_EQ(got, static_cast<int>(hello.size()));
  EXPECT_EQ(std::string(received, static_cast<std::size_t>(got)), hello);

  std::byte buffer[64];
  // Having nothing to read is a success with zero bytes. peer_closed tells this apart from the end
  // of the connection, which also reads as zero.
  auto nothing = client->read(buffer);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
  EXPECT_FALSE(client->peer_closed());

  const std::string answer = "hello client";
  // The answer and the close notice are both queued before take moves them together. The client
  // must still hand out the whole answer before it reports the end.
  SSL_write(server.ssl(), answer.data(), static_cast<int>(answer.size()));
  SSL_shutdown(server.ssl());
  server.take(*client);
  std::string text;
  for (;;) {
    auto read = client->read(buffer);
    ASSERT_TRUE(read) << read.error().text;
    if (*read == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *read);
  }
  EXPECT_EQ(text, answer);
  EXPECT_TRUE(client->peer_closed());
}

TEST_F(TlsTest, GarbageFromThePeerIsAHandshakeFailure) {
  ClientContext client_context = context(bundle(certificates_.ca_file));
  auto client = MemoryTlsSession::start(client_context, "localhost");
  ASSERT_TRUE(client);
  // Checks only that there is no error: the first call writes the client's opening message and
  // then needs input, which is an unfinished handshake and not a failed one.
  ASSERT_TRUE(client->handshake());
  const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
  client->put_input(std::as_bytes(std::span(junk)));
  auto done = client->handshake();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, TlsError::Kind::Handshake);
  EXPECT_FALSE(done.error().text.empty());
}

// ---- The Asio stream, over loopback TCP ----

// One TLS connection accepted on a loopback address; the server answers "ping" with "pong"
// (it sends nothing after its handshake before the client speaks, as TDS servers do).
class LoopbackTlsServer {
 public:
  LoopbackTlsServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                    const char* address, int max_version = 0)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {
    // Zero leaves the version range of the context as it is.
    if (max_version != 0) SSL_CTX_set_max_proto_version(context_.native_handle(), max_version);
    context_.use_certificate_chain_file(cert.string());
    context_.use_private_key_file(key.string(), asio::ssl::context::pem);
    // The acceptor already listens on a port chosen by the system before this thread starts, so a
    // client may connect at once and wait in the queue. Each step after a failure is skipped, so a
    // client that refuses the certificate still lets the thread end.
    thread_ = std::thread([this] {
      asio::ssl::stream<asio::ip::tcp::socket> stream(acceptor_.accept(), context_);
      std::error_code error;
      stream.handshake(asio::ssl::stream_base::server, error);
      char ping[4];
      if (!error) asio::read(stream, asio::buffer(ping), error);
      if (!error) {
        asio::write(stream, asio::buffer(std::string_view("pong")), error);
        stream.shutdown(error);
      }
    });
  }
  // Waits for the thread, which blocks in accept until a client comes. A test that makes this
  // server must therefore connect to it.
  ~LoopbackTlsServer() { thread_.join(); }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(TlsTest, AsioStreamVerifiesTheConfiguredHostThroughAnyAddress) {
  struct Case {
    const char* listen;  // where the server listens (the tunnel's end)
    const char* host;    // the configured host
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"127.0.0.1", "otherhost.invalid", false},
  };
  ClientContext client_context = context(bundle(certificates_.ca_file));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Declared before the socket and the stream, so it is destroyed after them. After "pong" the
    // server waits for the client's close notice; the client's socket closing ends that wait, and
    // the join can return.
    LoopbackTlsServer server(certificates_.cert_file, certificates_.key_file, c.listen);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(server.endpoint());
    auto stream = make_tls_stream(std::move(socket), client_context, c.host);
    ASSERT_TRUE(stream);
    std::error_code error;
    stream->handshake(asio::ssl::stream_base::client, error);
    if (!c.accepted) {
      ASSERT_TRUE(error);
      TlsError failure = stream_failure(*stream, error);
      EXPECT_EQ(failure.kind, TlsError::Kind::Certificate);
      EXPECT_EQ(failure.text, "certificate verify failed: hostname mismatch");
      stream->next_layer().close();
      continue;
    }
    ASSERT_FALSE(error) << error.message();
    asio::write(*stream, asio::buffer(std::string_view("ping")), error);
    ASSERT_FALSE(error) << error.message();
    char reply[4];
    asio::read(*stream, asio::buffer(reply), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(std::string(reply, 4), "pong");
  }
}

TEST_F(TlsTest, MemorySessionContinuesAsAStreamAfterItsHandshake) {
  ClientContext client_context = context(bundle(certificates_.ca_file));
  // The version caps the server, and the client accepts nothing below TLS 1.2, so the first round
  // is certain to use 1.2. The two differ in which side sends the last handshake message: the
  // server in 1.2, the client in 1.3.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    LoopbackTlsServer server(certificates_.cert_file, certificates_.key_file, "127.0.0.1", version);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(server.endpoint());
    auto session = MemoryTlsSession::start(client_context, "localhost");
    ASSERT_TRUE(session);
    // The handshake's bytes travel as the caller moves them (here plainly, as a protocol
    // would inside its own packets).
    for (;;) {
      auto done = session->handshake();
      ASSERT_TRUE(done) << done.error().text;
      auto out = session->take_output();
      // Sent before the check for the end, because in TLS 1.3 the finishing call leaves a message
      // the server still needs. Reading once more after the end could wait forever: a 1.2 server
      // stays silent until it gets "ping".
      asio::write(socket, asio::buffer(out));
      if (*done) break;
      std::byte buffer[4096];
      std::size_t got = socket.read_some(asio::buffer(buffer));
      // A read may bring only part of a message. The session keeps what it has, and the loop asks
      // again until the handshake is complete.
      session->put_input(std::span(buffer, got));
    }
    auto stream = continue_on_socket(std::move(*session), std::move(socket));
    ASSERT_TRUE(stream) << stream.error().text;
    std::error_code error;
    asio::write(*stream, asio::buffer(std::string_view("ping")), error);
    ASSERT_FALSE(error) << error.message();
    char reply[4];
    asio::read(*stream, asio::buffer(reply), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(std::string(reply, 4), "pong");
  }
}

// Two states are refused with Kind::Setup: a session whose handshake has not finished, and a
// finished one that still holds output.
TEST_F(TlsTest, OnlyAFinishedQuietSessionContinuesAsAStream) {
  ClientContext client_context = context(bundle(certificates_.ca_file));
  asio::io_context io;
  auto fresh = MemoryTlsSession::start(client_context, "localhost");
  ASSERT_TRUE(fresh);
  auto refused = continue_on_socket(std::move(*fresh), asio::ip::tcp::socket(io));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TlsError::Kind::Setup);

  MemoryServer server(certificates_.cert_file, certificates_.key_file);
  auto client = MemoryTlsSession::start(client_context, "localhost");
  ASSERT_TRUE(client);
  ASSERT_TRUE(server.handshake(*client));
  const std::string unsent = "not yet sent";
  // The encrypted bytes stay in the session because pass is not called. TLS records are numbered,
  // so if these were dropped the peer would reject the next one sent.
  ASSERT_TRUE(client->write(std::as_bytes(std::span(unsent))));
  auto busy = continue_on_socket(std::move(*client), asio::ip::tcp::socket(io));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, TlsError::Kind::Setup);
}

}  // namespace
}  // namespace tavolk::tls
