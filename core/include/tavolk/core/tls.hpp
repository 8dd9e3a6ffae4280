// TLS client helpers on OpenSSL 3, shared by every engine and by the HTTP client:
// - `load_ca_file` reads a PEM CA bundle under the caller's size limit and error texts;
// - `ClientContext` is a client configuration: TLS 1.2 or newer, peer verification always
//   on, trusting either a CA bundle's roots only or the system trust store;
// - `expect_peer` / `certificate_matches_host` tie a connection to the configured host: a
//   name is sent as SNI and must be in the certificate; an IP address must be one of the
//   certificate's IP addresses and no SNI is sent. A connection that reaches the server
//   through an SSH tunnel's 127.0.0.1 is still checked against the configured host;
// - `MemoryTlsSession` runs TLS over memory buffers for protocols that carry TLS inside
//   their own packets, or that keep their socket work to themselves.
// The stream over an Asio socket is in tls_stream.hpp.
//
// Thread safety: `CaBundle` and `ClientContext` are immutable once made and may be shared
// by any number of threads and connections. A `MemoryTlsSession` is used by one thread at
// a time.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::tls {

// A failure of the TLS layer, for the caller to word in its own message. `text` is
// OpenSSL's description, for example "certificate verify failed: Hostname mismatch".
struct TlsError {
  enum class Kind : std::uint8_t {
    Setup,        // the context or session could not be made
    Certificate,  // the server's certificate was not accepted (trust, name, dates)
    Handshake,    // any other handshake failure (protocol version, alert, closed early)
    Transfer,     // a failure after the handshake
  };
  Kind kind = Kind::Setup;
  std::string text;
};

// How one engine reads its CA file and words the failures. Every failure is
// `CoreError::invalid_input` with one of these texts; "{}" in a text is replaced by the
// detail (the system's error text, or OpenSSL's reason for a bad certificate), and a text
// without "{}" leaves the detail out.
struct CaFileRules {
  std::uint64_t max_bytes = 0;  // the file's size limit; one byte more is refused
  bool refuse_links = false;    // a symbolic link counts as "not a file"
  std::string unreadable;       // open, inspect or read failed ("{}": the system's text)
  std::string not_a_file;       // a folder or other non-regular file
  std::string too_large;        // more than max_bytes
  std::string invalid_pem;      // a certificate block that does not decode ("{}": reason)
  std::string no_certificates;  // no certificate block at all
  // A certificate block that decodes to bytes that are no certificate ("{}": reason); when
  // empty, invalid_pem. Last, so that rules written in field order need not name it.
  std::string invalid_certificate;
};

// The certificates of a CA bundle, in file order. Non-certificate PEM sections (a private
// key, for instance) are skipped.
class CaBundle {
 public:
  // Decodes PEM text; fails with the rules' texts as load_ca_file would.
  static Result<CaBundle> from_pem(std::string_view pem, const CaFileRules& rules);

  std::size_t size() const;
  // The certificates as PEM text, for libraries that take trust roots as a blob.
  const std::string& pem() const;
  // A new store holding exactly these certificates; the caller owns the reference. Null only
  // when OpenSSL is out of memory.
  X509_STORE* new_store() const;

 private:
  struct State;
  explicit CaBundle(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;  // never null
};

// Reads `path` (the caller has already expanded "~/") as a PEM CA bundle: must be a regular
// file of at most rules.max_bytes holding at least one certificate. Never reads more than
// max_bytes + 1 bytes, never blocks on a FIFO.
Result<CaBundle> load_ca_file(const std::filesystem::path& path, const CaFileRules& rules);

// The roots a client trusts: a bundle's certificates only, or (no bundle) the system trust
// store, which OpenSSL reads from /etc/ssl/certs unless SSL_CERT_FILE / SSL_CERT_DIR say
// otherwise.
using TrustRoots = std::optional<CaBundle>;

// A TLS client configuration: TLS 1.2 at least, the server's certificate always verified
// against the trust roots. Cheap to copy (shared).
class ClientContext {
 public:
  static Expected<ClientContext, TlsError> create(const TrustRoots& roots);

  // The OpenSSL context, for libraries that take one; it stays owned by this object (and
  // by every copy). Callers add to it nothing that weakens verification.
  SSL_CTX* native() const { return context_.get(); }

 private:
  explicit ClientContext(std::shared_ptr<SSL_CTX> context) : context_(std::move(context)) {}
  std::shared_ptr<SSL_CTX> context_;
};

// What a host text is, for certificate checks: an IP address (IPv6 with or without square
// brackets) or a name.
struct PeerName {
  enum class Kind : std::uint8_t { Name, IPv4, IPv6 };
  Kind kind = Kind::Name;
  std::string text;  // the address without brackets, or the name in ASCII lower case
};
// Classifies a configured host (surrounding white space removed by the caller).
PeerName peer_name(std::string_view host);

// Makes `ssl` (before its handshake) accept only a certificate for `host`: for a name, SNI
// and a host-name check (no partial wildcards); for an IP address, an IP check and no SNI.
Expected<void, TlsError> expect_peer(SSL* ssl, std::string_view host);

// The same check on a certificate already received, for libraries that verify the chain but
// check the name against the address they connected to (a tunnel's 127.0.0.1).
bool certificate_matches_host(X509* certificate, std::string_view host);

// Describes why a handshake on `ssl` failed: a rejected certificate as Certificate with
// the verifier's reason, anything else as Handshake with OpenSSL's queued error (cleared).
TlsError handshake_failure(SSL* ssl);

// TLS over memory buffers. The caller moves bytes: what the peer sent goes in through
// `put_input`, what must reach the peer comes out of `take_output`. The session never
// touches a socket and never blocks.
class MemoryTlsSession {
 public:
  // A client session checking the server against `host` (see expect_peer).
  static Expected<MemoryTlsSession, TlsError> start(const ClientContext& context,
                                                    std::string_view host);
  MemoryTlsSession(MemoryTlsSession&&) noexcept;
  MemoryTlsSession& operator=(MemoryTlsSession&&) noexcept;
  ~MemoryTlsSession();

  // Advances the handshake with the input so far. True when it is complete; false when it
  // needs more input from the peer (send `take_output` first).
  Expected<bool, TlsError> handshake();

  // Bytes received from the peer.
  void put_input(std::span<const std::byte> bytes);
  // Bytes to send to the peer, emptied by the call.
  std::vector<std::byte> take_output();

  // Encrypts all of `plain` (after the handshake); the records wait in take_output.
  Expected<void, TlsError> write(std::span<const std::byte> plain);
  // Decrypts into `buffer`. 0 means more input is needed, or the peer closed the session
  // (`peer_closed`).
  Expected<std::size_t, TlsError> read(std::span<std::byte> buffer);
  bool peer_closed() const { return peer_closed_; }

  SSL* native() const { return ssl_; }
  // Hands the session over (see tls_stream.hpp's continue_on_socket); null when bytes are
  // still waiting in either direction, which a stream could not carry on. The session is
  // empty afterwards.
  SSL* release();

 private:
  MemoryTlsSession(SSL* ssl, BIO* input, BIO* output) : ssl_(ssl), input_(input), output_(output) {}

  SSL* ssl_ = nullptr;     // owned
  BIO* input_ = nullptr;   // owned by ssl_
  BIO* output_ = nullptr;  // owned by ssl_
  bool peer_closed_ = false;
};

}  // namespace tavolk::tls
