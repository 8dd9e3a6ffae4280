/*
 * Speaks the client side of TDS over one TCP connection, with blocking calls built on asynchronous
 * socket operations. Each operation goes through one runner that applies the connection's deadline
 * and interrupt flag, so a stopped call comes back as TimedOut or Interrupted. Outgoing messages
 * are cut into packets, encrypted while a TLS session is set, and queued in a buffer that outlives
 * a stopped write; incoming bytes take the reverse path up to the token stream. Callers connect,
 * sign in, then send a batch and read its items to the end before the next batch. To abandon a
 * batch they clear the interrupt, set a new deadline, send an Attention and wait for its
 * acknowledgement.
 */
#include "tds_client.hpp"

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
#include "tds_tokens.hpp"

namespace tavolk::sqlserver {
namespace {

// These helpers write little-endian, as Login7 and the batch headers need: put_u16 of 94 gives the
// bytes 5E 00. Pre-login option offsets and packet lengths are big-endian and are written by hand
// where they occur.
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

// Loads exactly one DER certificate and re-encodes it as PEM, because the bundle is built from PEM
// text. An empty file fails at the parse.
TdsResult<tls::CaBundle> read_der_file(const std::string& path) {
  constexpr std::uint64_t kMaxBytes = 4 * 1024 * 1024;
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(TdsError{TdsError::Kind::Tls, std::string(kCaUnreadable)});
  // One byte more than the limit is asked for, so an oversized file shows itself by filling the
  // buffer: 4194305 bytes read means refusal, without asking for the file's size beforehand.
  std::string content(kMaxBytes + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means that reading failed.
  if (file.bad()) return fail(TdsError{TdsError::Kind::Tls, std::string(kCaUnreadable)});
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.size() > kMaxBytes)
    return fail(TdsError{TdsError::Kind::Tls, std::string(kCaUnreadable)});
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(content.size()));
  // d2i_X509 moves `data` past what it parsed. If it stops before the end, something follows the
  // certificate and the file is refused. X509_free accepts the null of a failed parse.
  if (certificate == nullptr ||
      data != reinterpret_cast<const unsigned char*>(content.data()) + content.size()) {
    X509_free(certificate);
    return fail(TdsError{TdsError::Kind::Tls, "Failed to parse DER certificate"});
  }
  BIO* memory = BIO_new(BIO_s_mem());
  std::string pem;
  if (memory != nullptr && PEM_write_bio_X509(memory, certificate) == 1) {
    char* text = nullptr;
    // `text` points into the BIO's own memory, so it must be copied before BIO_free. If the
    // encoding failed, `pem` stays empty and from_pem is left to judge it.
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

// Picks the parser by the file's extension, compared in lower case so that ".PEM" and ".pem" are
// alike. Whichever path is taken, the caller gets a bundle of one certificate or a Tls error.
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
  // A PEM file may hold several certificates; two are refused with the same text as none.
  if (bundle->size() != 1) return fail(TdsError{TdsError::Kind::Tls, count_text});
  return std::move(*bundle);
}

// ---- the connection ----------------------------------------------------------------------

struct TdsConnection::Impl {
  // Runs only inside run() and clear_interrupt(), on the thread that uses the connection. It is
  // declared before the resolver, socket and timer because they are built on it and must be
  // destroyed first.
  asio::io_context io;
  asio::ip::tcp::resolver resolver{io};
  asio::ip::tcp::socket socket{io};
  asio::steady_timer timer{io};
  // Atomic because interrupt() may set it from another thread. It stays set, refusing new
  // operations, until clear_interrupt().
  std::atomic<bool> interrupted{false};
  // Tells the deadline's cancel apart from an interrupt's, since both end an operation with
  // operation_aborted. Only the thread inside run() touches it.
  bool timed_out = false;

  std::optional<tls::MemoryTlsSession> tls;  // set while TLS carries the TDS bytes
  // The same counter that TdsConnection holds as wire_bytes_, so a holder can restart the count
  // between requests, as the health sampler does before a sample.
  std::shared_ptr<std::atomic<std::uint64_t>> wire;
  // Points at the connection's own deadline_, so a changed deadline applies from the next
  // operation on.
  const std::optional<Clock::time_point>* deadline = nullptr;

  std::uint8_t next_packet_id = 1;

  std::string inbuf;   // TDS bytes received and not yet split into packets
  std::string outbuf;  // bytes for the socket (TLS records when TLS is on) not yet sent

  // The callback captures `this`, so an Impl must stay at one address; the connection keeps it
  // behind a unique_ptr.
  TokenStream tokens{[this] { return read_packet(); }};

  // Runs one asynchronous operation to its end under the deadline and the interrupt.
  template <class Start>
  std::error_code run(Start&& start) {
    // Without this test, an operation begun after an interrupt whose posted cancel had already run
    // would wait until its deadline.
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
      // Ends the timer's wait; otherwise io.run() would keep this thread until the deadline even
      // though the operation is done.
      timer.cancel();
    });
    if (*deadline) {
      timer.expires_at(**deadline);
      timer.async_wait([&](const std::error_code& error) {
        // The timer may expire just as the operation completes, with both handlers queued; `done`
        // keeps that late expiry from marking a finished operation as timed out.
        if (!error && !done) {
          timed_out = true;
          resolver.cancel();
          // The cancel makes the operation complete with operation_aborted, and io.run() returns
          // only after that handler has run. The handlers refer to locals of this call, so run()
          // must not return earlier.
          std::error_code ignored;
          socket.cancel(ignored);
        }
      });
    }
    // A finished run() leaves the context stopped. Without restart() the next io.run() would
    // return at once, and the untouched `result` would read as success.
    io.restart();
    io.run();
    return result;
  }

  TdsError failure_of(const std::error_code& error, std::string_view what) {
    // The order matters: a deadline also surfaces as operation_aborted, so `timed_out` has to be
    // tested before the interrupt.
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
    // The read is capped at what is left of the budget. With 100 bytes left, a 16384-byte buffer
    // is offered as 100, and the read after that fails with the limit's text. Under TLS the
    // encrypted bytes are what counts.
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
    // Bytes that did arrive are handed on even beside an error; only an empty read fails.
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
      // Only what the socket took is dropped. If 40 of 100 bytes went out before a cancel, the
      // other 60 stay in front of whatever is appended next. When run() refuses to start,
      // `written` is 0 and nothing is lost.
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
      // Data already decrypted is used up first. Zero bytes means that TLS needs more records, so
      // the loop reads the socket only then; one socket read may hold just part of a record and
      // take several rounds.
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
    // The records join `outbuf` behind any unsent ones, because the peer must receive TLS records
    // in the order they were made.
    auto out = tls->take_output();
    outbuf.append(reinterpret_cast<const char*>(out.data()), out.size());
    return flush();
  }

  TdsResult<Packet> read_packet() {
    for (;;) {
      // Packets already buffered are returned without touching the socket, so one read that
      // brought three packets serves three calls. A partial packet stays in `inbuf` until fill()
      // completes it.
      if (auto packet = TAVOLK_TRY(take_packet(inbuf))) return std::move(*packet);
      TAVOLK_CHECK(fill());
    }
  }

  TdsResult<void> send_message(std::uint8_t type, std::string_view payload) {
    return channel_write(packets_of(type, payload, tokens.packet_size(), next_packet_id));
  }

  // Reads one whole message (every packet up to the one marked end of message).
  TdsResult<std::string> read_whole_message(std::initializer_list<std::uint8_t> types) {
    std::string payload;
    for (;;) {
      auto packet = TAVOLK_TRY(read_packet());
      // The type is checked on every packet, not just the first, so a message cannot change type
      // halfway.
      if (std::find(types.begin(), types.end(), packet.type) == types.end())
        return fail(protocol_error("unexpected packet type " + std::to_string(packet.type)));
      payload += packet.payload;
      if (packet.last()) return payload;
    }
  }
};

TdsConnection::TdsConnection()
    : impl_(std::make_unique<Impl>()),
      wire_bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  impl_->wire = wire_bytes_;
  // This address is valid only while the TdsConnection stays where it was built.
  impl_->deadline = &deadline_;
}

TdsConnection::~TdsConnection() {
  close();
}

// May be called from another thread. The flag is set first, so an operation about to start refuses
// itself; the cancel is posted because the socket and resolver may only be touched by the thread
// running `io`. The raw pointer is sound because the queued handler lives in the Impl's own
// context and cannot outlive it.
void TdsConnection::interrupt() {
  impl_->interrupted.store(true);
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->resolver.cancel();
    std::error_code ignored;
    impl->socket.cancel(ignored);
  });
}

// Needed before an Attention can be sent, as run() refuses everything while the flag is set. No
// interrupt may arrive during this call: one posted after the poll would hit the next operation.
// That is why the session detaches its cancel signal first.
void TdsConnection::clear_interrupt() {
  // Runs a cancel that was posted while no operation was running, so it cannot hit the
  // next one.
  impl_->io.restart();
  impl_->io.poll();
  impl_->interrupted.store(false);
}

// Errors are ignored, so closing twice, as when the destructor follows a request's own close, does
// no harm. It touches the socket directly and, unlike interrupt(), must not run while another
// thread is inside run().
void TdsConnection::close() {
  if (!impl_) return;
  std::error_code ignored;
  impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
  impl_->tls.reset();
}

// Resolves the host, then tries its addresses in turn under the one deadline. A failed lookup and
// a list with no reachable address both give Unreachable.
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
    // Closing lets async_connect reopen the socket for the next address's family, for example IPv4
    // after a refused IPv6 address.
    s.socket.close(ignored);
    error = s.run([&](auto handler) {
      s.socket.async_connect(entry.endpoint(),
                             [handler](const std::error_code& e) mutable { handler(e); });
    });
    if (!error) {
      connected = true;
      break;
    }
    // A timeout or an interrupt ends the whole attempt; other errors move on to the next address.
    if (s.timed_out || s.interrupted.load()) return fail(classify(error));
  }
  if (!connected) return fail(ConnectFailure::Unreachable);
  std::error_code nodelay;
  s.socket.set_option(asio::ip::tcp::no_delay(true), nodelay);
  if (nodelay) return fail(ConnectFailure::NoDelay);
  return {};
}

// Negotiates encryption in pre-login, completes the TLS handshake, then sends Login7 and reads its
// answer. It needs a connected socket, and a failure at any step leaves the sign-in unfinished,
// with nothing retried.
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
  // The option table comes first: five entries of 5 bytes (token, offset, length) and the
  // terminator make 26. So VERSION's data starts at 26, ENCRYPTION's at 32, INSTOPT's at 33,
  // THREADID's at 34 and MARS's at 38.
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
  const std::optional<std::uint8_t> server_encryption = TAVOLK_TRY(prelogin_encryption(answer));
  if (*server_encryption == kEncryptNotSup)
    // The password never travels in clear text, so a server that cannot encrypt is refused.
    return fail(TdsError{TdsError::Kind::Tls,
                         "Error forming TLS connection: the server does not support encryption"});
  if (*server_encryption != kEncryptOff && *server_encryption != kEncryptOn &&
      *server_encryption != kEncryptReq)
    return fail(protocol_error("pre-login encryption answer is unknown"));
  // Decides how long TLS lasts. If the configuration does not require encryption and the server
  // answers "off", only the login is encrypted; in the other accepted cases TLS stays for the
  // whole session.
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
    // Output is sent before `done` is tested, so records made by the last handshake step still go
    // out. `s.tls` is not set yet, so send_message carries them as plain pre-login payload instead
    // of encrypting them again.
    auto out = session->take_output();
    if (!out.empty())
      TAVOLK_CHECK(s.send_message(
          kPrelogin, std::string_view(reinterpret_cast<const char*>(out.data()), out.size())));
    if (*done) break;
    auto records = TAVOLK_TRY(s.read_whole_message({kPrelogin, kTabularResult}));
    session->put_input(std::as_bytes(std::span(records.data(), records.size())));
  }
  // From here on channel_write() encrypts and fill() decrypts.
  s.tls.emplace(std::move(*session));

  // Login7.
  auto utf16 = [](std::string_view text) { return utf8_to_utf16(text); };
  std::string host_name = TAVOLK_TRY(utf16("tavolk"));
  std::string user = TAVOLK_TRY(utf16(config.user));
  std::string password = TAVOLK_TRY(utf16(config.password));
  // Login7's own password encoding: swap the two halves of each byte, then XOR with 0xA5. The
  // letter "a" is 61 00 in UTF-16; 61 becomes 16 and then B3, and 00 becomes A5. It hides nothing
  // by itself; the secrecy comes from TLS.
  for (char& byte : password) {
    auto b = static_cast<unsigned char>(byte);
    byte = static_cast<char>(((b << 4 | b >> 4) & 0xFF) ^ 0xA5);
  }
  std::string application = TAVOLK_TRY(utf16(config.application));
  std::string server = TAVOLK_TRY(utf16(config.host));
  std::string library = TAVOLK_TRY(utf16("Tavolk"));
  std::string database = TAVOLK_TRY(utf16(config.database));
  // Size of the part before the variable data: 4 for the length, 32 for `header` and 58 for
  // `offsets`. Adding or removing a fixed field must change this number, or every offset points
  // wrong.
  constexpr std::size_t kFixed = 94;
  std::string login;
  std::string data;
  // Writes an offset and length pair, then appends the bytes, so the offset is taken before `data`
  // grows. Lengths count UTF-16 units unless `byte_count` is set: the host name "tavolk" is 12
  // bytes at offset 94 with length 6, and the user name starts at 106. The call order below is the
  // order Login7 fixes.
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
  // The total includes these 4 bytes themselves: 4 + 90 + the data.
  put_u32(payload, static_cast<std::uint32_t>(4 + login.size() + data.size()));
  payload += login + data;
  // Overwrite the password in memory once it is sent.
  auto wipe = [](std::string& text) { std::fill(text.begin(), text.end(), '\0'); };
  // The result is kept and checked only after the wipes, so they also run when the send fails.
  auto sent = s.send_message(kLogin7, payload);
  wipe(payload);
  wipe(data);
  wipe(password);
  TAVOLK_CHECK(std::move(sent));
  // The Login7 records have left `outbuf` by now, so dropping the session loses nothing; the login
  // answer is already read as plain TDS.
  if (!whole_session) s.tls.reset();  // only the Login7 packet was encrypted

  // The login answer.
  return s.tokens.read_login_reply();
}

TdsResult<void> TdsConnection::send_batch(std::string_view sql) {
  Impl& s = *impl_;
  // The previous reply has to be over first, or its leftover tokens would be read as the answer to
  // this batch.
  TAVOLK_CHECK(s.tokens.finish_reply());
  std::string payload;
  // ALL_HEADERS with the transaction descriptor header (no open transaction, one request).
  put_u32(payload, 22);
  // The 22 above counts its own 4 bytes plus this one header of 18: length 4, type 2, transaction
  // descriptor 8 and request count 4.
  put_u32(payload, 18);
  put_u16(payload, 2);
  put_u64(payload, 0);
  put_u32(payload, 1);
  payload += TAVOLK_TRY(utf8_to_utf16(sql));
  TAVOLK_CHECK(s.send_message(kSqlBatch, payload));
  // Only a batch that was sent whole starts a new reply; after a failed conversion or send the
  // token stream is not told of one.
  s.tokens.start_batch();
  return {};
}

TdsResult<ResultItem> TdsConnection::next_item(RowSink& rows) {
  return impl_->tokens.next_item(rows);
}

// Reads the current reply to its end, discarding rows and other items. It can block until the
// deadline, since the server must send the whole reply.
TdsResult<void> TdsConnection::drain() {
  DroppedRows dropped;
  for (;;) {
    auto item = TAVOLK_TRY(next_item(dropped));
    if (std::holds_alternative<EndOfStream>(item)) return {};
  }
}

bool TdsConnection::reply_ended() const {
  return impl_->tokens.reply_ended();
}

// An Attention is a bare 8-byte packet header: type, end-of-message status, length 8 in
// big-endian, two zero bytes, the packet id and a zero. Going through channel_write() puts it
// behind any unsent rest of the batch and inside TLS when that is on.
TdsResult<void> TdsConnection::send_attention() {
  Impl& s = *impl_;
  std::string packet = {
      static_cast<char>(kAttention), static_cast<char>(kStatusEom), 0, 8, 0, 0, 0, 0};
  packet[6] = static_cast<char>(s.next_packet_id++);
  return s.channel_write(packet);
}

TdsResult<void> TdsConnection::await_attention_ack() {
  return impl_->tokens.await_attention_ack();
}

}  // namespace tavolk::sqlserver
