#include "tavolk/core/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "openssl_library.hpp"

namespace tavolk::tls {
namespace {

TlsError setup_error(std::string_view doing) {
  std::string detail = take_openssl_error();
  return {TlsError::Kind::Setup,
          detail.empty() ? std::string(doing) : std::string(doing) + ": " + detail};
}

}  // namespace

Expected<ClientContext, TlsError> ClientContext::create(const TrustRoots& roots) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return fail(setup_error("could not create the TLS context"));
  SSL_CTX* native = context.get();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return fail(setup_error("could not set the TLS version"));
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (roots) {
    X509_STORE* store = roots->new_store();
    if (store == nullptr) return fail(setup_error("could not build the trust store"));
    SSL_CTX_set_cert_store(native, store);  // the context takes the reference
  } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return fail(setup_error("could not load the system trust store"));
  }
  return ClientContext(std::move(context));
}

PeerName peer_name(std::string_view host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  std::string text(bare);
  unsigned char address[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), address) == 1) return {PeerName::Kind::IPv4, text};
  if (::inet_pton(AF_INET6, text.c_str(), address) == 1) return {PeerName::Kind::IPv6, text};
  text = host;
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return {PeerName::Kind::Name, text};
}

Expected<void, TlsError> expect_peer(SSL* ssl, std::string_view host) {
  PeerName peer = peer_name(host);
  if (peer.text.empty() || peer.text.find('\0') != std::string::npos)
    return fail(TlsError{TlsError::Kind::Setup, "no host name to check the certificate against"});
  ERR_clear_error();
  X509_VERIFY_PARAM* checks = SSL_get0_param(ssl);
  if (peer.kind != PeerName::Kind::Name) {
    // A server name indication may not carry an address (RFC 6066), so none is sent.
    if (X509_VERIFY_PARAM_set1_ip_asc(checks, peer.text.c_str()) != 1)
      return fail(setup_error("could not set the expected address"));
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(checks, peer.text.c_str(), peer.text.size()) != 1)
    return fail(setup_error("could not set the expected host name"));
  if (SSL_set_tlsext_host_name(ssl, peer.text.c_str()) != 1)
    return fail(setup_error("could not set the server name"));
  return {};
}

bool certificate_matches_host(X509* certificate, std::string_view host) {
  if (certificate == nullptr) return false;
  PeerName peer = peer_name(host);
  if (peer.text.empty() || peer.text.find('\0') != std::string::npos) return false;
  int matched = peer.kind == PeerName::Kind::Name
                    ? X509_check_host(certificate, peer.text.data(), peer.text.size(),
                                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr)
                    : X509_check_ip_asc(certificate, peer.text.c_str(), 0);
  ERR_clear_error();
  return matched == 1;
}

TlsError handshake_failure(SSL* ssl) {
  long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return {TlsError::Kind::Certificate,
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified)};
  }
  std::string detail = take_openssl_error();
  if (detail.empty()) detail = "the server ended the TLS handshake";
  return {TlsError::Kind::Handshake, std::move(detail)};
}

Expected<MemoryTlsSession, TlsError> MemoryTlsSession::start(const ClientContext& context,
                                                             std::string_view host) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.native());
  if (ssl == nullptr) return fail(setup_error("could not create the TLS session"));
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  if (input == nullptr || output == nullptr) {
    BIO_free(input);
    BIO_free(output);
    SSL_free(ssl);
    return fail(setup_error("could not create the TLS buffers"));
  }
  SSL_set_bio(ssl, input, output);
  MemoryTlsSession session(ssl, input, output);
  TAVOLK_CHECK(expect_peer(ssl, host));
  SSL_set_connect_state(ssl);
  return session;
}

MemoryTlsSession::MemoryTlsSession(MemoryTlsSession&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      output_(std::exchange(other.output_, nullptr)),
      peer_closed_(other.peer_closed_) {}

MemoryTlsSession& MemoryTlsSession::operator=(MemoryTlsSession&& other) noexcept {
  if (this != &other) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    input_ = std::exchange(other.input_, nullptr);
    output_ = std::exchange(other.output_, nullptr);
    peer_closed_ = other.peer_closed_;
  }
  return *this;
}

MemoryTlsSession::~MemoryTlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

SSL* MemoryTlsSession::release() {
  if (ssl_ == nullptr || BIO_ctrl_pending(input_) != 0 || BIO_ctrl_pending(output_) != 0)
    return nullptr;
  input_ = nullptr;
  output_ = nullptr;
  return std::exchange(ssl_, nullptr);
}

Expected<bool, TlsError> MemoryTlsSession::handshake() {
  ERR_clear_error();
  int status = SSL_do_handshake(ssl_);
  if (status == 1) return true;
  if (SSL_get_error(ssl_, status) == SSL_ERROR_WANT_READ) return false;
  return fail(handshake_failure(ssl_));
}

void MemoryTlsSession::put_input(std::span<const std::byte> bytes) {
  // A memory BIO only fails to grow when memory runs out; the next read then fails too.
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (BIO_write(input_, bytes.data(), chunk) != chunk) return;
    bytes = bytes.subspan(static_cast<std::size_t>(chunk));
  }
}

std::vector<std::byte> MemoryTlsSession::take_output() {
  std::vector<std::byte> out(static_cast<std::size_t>(BIO_ctrl_pending(output_)));
  if (!out.empty()) {
    int got = BIO_read(output_, out.data(), static_cast<int>(out.size()));
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return out;
}

Expected<void, TlsError> MemoryTlsSession::write(std::span<const std::byte> plain) {
  while (!plain.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1) {
      std::string detail = take_openssl_error();
      return fail(TlsError{TlsError::Kind::Transfer,
                           detail.empty() ? std::string("could not encrypt the data") : detail});
    }
    plain = plain.subspan(written);
  }
  return {};
}

Expected<std::size_t, TlsError> MemoryTlsSession::read(std::span<std::byte> buffer) {
  if (buffer.empty() || peer_closed_) return std::size_t{0};
  ERR_clear_error();
  std::size_t got = 0;
  int status = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
  if (status == 1) return got;
  switch (SSL_get_error(ssl_, status)) {
    case SSL_ERROR_WANT_READ: return std::size_t{0};
    case SSL_ERROR_ZERO_RETURN: peer_closed_ = true; return std::size_t{0};
    default: break;
  }
  std::string detail = take_openssl_error();
  return fail(TlsError{TlsError::Kind::Transfer,
                       detail.empty() ? std::string("could not decrypt the data") : detail});
}

}  // namespace tavolk::tls
