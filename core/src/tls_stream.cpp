#include "tavolk/core/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

namespace tavolk::tls {

Expected<TlsStream, TlsError> make_tls_stream(asio::ip::tcp::socket socket,
                                              const ClientContext& context, std::string_view host) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.native());
  if (ssl == nullptr)
    return fail(TlsError{TlsError::Kind::Setup, "could not create the TLS session"});
  if (auto checked = expect_peer(ssl, host); !checked) {
    SSL_free(ssl);
    return fail(std::move(checked).error());
  }
  // The stream takes ownership of `ssl`; SSL_new gave it its own reference to the context.
  return TlsStream(std::move(socket), ssl);
}

TlsError stream_failure(TlsStream& stream, const std::error_code& error) {
  SSL* ssl = stream.native_handle();
  if (ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK) return handshake_failure(ssl);
  ERR_clear_error();
  return {TlsError::Kind::Handshake, error.message()};
}

}  // namespace tavolk::tls
