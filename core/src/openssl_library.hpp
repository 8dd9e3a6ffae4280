// The OpenSSL functions that code of the program itself calls (CA bundles, the HTTP
// client's trust store), from libssl and libcrypto opened on first use instead of linked:
// loading them costs every start of the program about 2 MiB, and only a connection or an
// HTTP request needs them. The TLS connections of the engines link OpenSSL themselves;
// they run in modules opened on the first connect.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace tavolk {

struct OpenSsl {
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_peek_last_error) err_peek_last_error;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::ERR_reason_error_string) err_reason_error_string;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&::BIO_new) bio_new;
  decltype(&::BIO_s_mem) bio_s_mem;
  decltype(&::BIO_ctrl) bio_ctrl;
  decltype(&::BIO_free) bio_free;
  decltype(&::PEM_read_bio) pem_read_bio;
  decltype(&::PEM_write_bio_X509) pem_write_bio_x509;
  decltype(&::CRYPTO_free) crypto_free;
  decltype(&::d2i_X509) d2i_x509;
  decltype(&::X509_free) x509_free;
  decltype(&::X509_STORE_new) x509_store_new;
  decltype(&::X509_STORE_add_cert) x509_store_add_cert;
  decltype(&::X509_STORE_set_default_paths) x509_store_set_default_paths;
  decltype(&::X509_STORE_free) x509_store_free;
  decltype(&::SSL_CTX_set_cert_store) ssl_ctx_set_cert_store;
  decltype(&::SSL_CTX_ctrl) ssl_ctx_ctrl;
};

// Opens the libraries once; the text says why they could not be, empty when they were.
// They stay loaded for the life of the process.
const std::string& load_openssl();

// The functions; call only after load_openssl() answered empty.
const OpenSsl& openssl();

// The first queued OpenSSL error (the cause; later ones only say where it surfaced), with
// the queue cleared. Empty when nothing was queued, or when the libraries are not loaded.
std::string take_openssl_error();

}  // namespace tavolk
