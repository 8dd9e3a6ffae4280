/*
 * Fills one table of function pointers from libcrypto and libssl at run time. The first
 * load_openssl() call does the binding and settles the answer for the process, while openssl()
 * hands out the same table without loading anything. take_openssl_error() triggers the load itself
 * before it drains the error queue.
 */
#include "openssl_library.hpp"

#include "tavolk/core/dynamic_library.hpp"

namespace tavolk {
namespace {

OpenSsl loaded;

}  // namespace

const std::string& load_openssl() {
  // A local static is initialised once and concurrent first callers wait for it, so the table is
  // filled before load_openssl() answers. A failure is kept too: later calls return the same text
  // without another attempt.
  static const std::string failure = []() -> std::string {
    static DynamicLibrary crypto("libcrypto.so.3", "libcrypto");
    static DynamicLibrary ssl("libssl.so.3", "libssl");
    OpenSsl& o = loaded;
    crypto.bind(o.err_get_error, "ERR_get_error");
    crypto.bind(o.err_peek_last_error, "ERR_peek_last_error");
    crypto.bind(o.err_clear_error, "ERR_clear_error");
    crypto.bind(o.err_reason_error_string, "ERR_reason_error_string");
    crypto.bind(o.err_error_string_n, "ERR_error_string_n");
    crypto.bind(o.bio_new_mem_buf, "BIO_new_mem_buf");
    crypto.bind(o.bio_new, "BIO_new");
    crypto.bind(o.bio_s_mem, "BIO_s_mem");
    crypto.bind(o.bio_ctrl, "BIO_ctrl");
    crypto.bind(o.bio_free, "BIO_free");
    crypto.bind(o.pem_read_bio, "PEM_read_bio");
    crypto.bind(o.pem_write_bio_x509, "PEM_write_bio_X509");
    crypto.bind(o.crypto_free, "CRYPTO_free");
    crypto.bind(o.d2i_x509, "d2i_X509");
    crypto.bind(o.x509_free, "X509_free");
    crypto.bind(o.x509_store_new, "X509_STORE_new");
    crypto.bind(o.x509_store_add_cert, "X509_STORE_add_cert");
    crypto.bind(o.x509_store_set_default_paths, "X509_STORE_set_default_paths");
    crypto.bind(o.x509_store_free, "X509_STORE_free");
    ssl.bind(o.ssl_ctx_set_cert_store, "SSL_CTX_set_cert_store");
    ssl.bind(o.ssl_ctx_ctrl, "SSL_CTX_ctrl");
    if (!crypto.failure().empty()) return crypto.failure();
    return ssl.failure();
  }();
  return failure;
}

const OpenSsl& openssl() {
  return loaded;
}

std::string take_openssl_error() {
  if (!load_openssl().empty()) return {};
  const OpenSsl& o = loaded;
  unsigned long first = o.err_get_error();
  o.err_clear_error();
  if (first == 0) return {};
  // Null means no reason text is registered for this code; the generic form is then written, cut
  // to 256 bytes including the NUL.
  if (const char* reason = o.err_reason_error_string(first)) return reason;
  char buffer[256];
  o.err_error_string_n(first, buffer, sizeof buffer);
  return buffer;
}

}  // namespace tavolk
