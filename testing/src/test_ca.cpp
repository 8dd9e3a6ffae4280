/*
 * Creates throwaway X.509 certificates with OpenSSL and writes them as PEM files for tests that
 * need TLS. One CA signs two server certificates, for localhost and for an unrelated name, while a
 * second self-signed CA signs neither, so trusting it makes verification fail. Everything is built
 * in memory, written into a folder that must already exist, and then freed. A separate class
 * supplies a temporary folder that lasts as long as its object.
 */
#include "tavolk/testing/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tavolk::testing {
namespace {

EVP_PKEY* new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// `value` uses OpenSSL's configuration syntax. The context names issuer and subject because key
// identifiers are computed from them; for a self-signed certificate both are `cert`.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  // The certificate stores a copy, placed last by -1, so `ext` still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA certificate when `issuer` is null, else a server certificate for `alt_names`.
X509* new_certificate(const char* common_name, const char* alt_names, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is derived from the public key, so the key must be set before this.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, alt_names);
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    // Copied from the issuer's subject key identifier, which the branch above gives each CA.
    add_extension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field set above. Without an issuer key
  // the certificate signs itself.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Either pointer may be null to leave that part out. The key is written unencrypted, as no cipher
// is passed.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  if (cert) PEM_write_X509(file, cert);
  if (key) PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  // Filled by position, so the order must match the members of TestCertificates.
  TestCertificates out{
      folder / "ca.pem",        folder / "server.pem",        folder / "server-key.pem",
      folder / "otherhost.pem", folder / "otherhost-key.pem", folder / "other-ca.pem"};
  EVP_PKEY* ca_key = new_p256_key();
  X509* ca = new_certificate("Tavolk Test CA", nullptr, ca_key, nullptr, nullptr, 1);
  write_pem(out.ca_file, ca, nullptr);

  EVP_PKEY* server_key = new_p256_key();
  X509* server =
      new_certificate("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", server_key, ca, ca_key, 2);
  write_pem(out.cert_file, server, nullptr);
  write_pem(out.key_file, nullptr, server_key);

  EVP_PKEY* other_key = new_p256_key();
  X509* other =
      new_certificate("otherhost.invalid", "DNS:otherhost.invalid", other_key, ca, ca_key, 3);
  write_pem(out.other_name_cert_file, other, nullptr);
  write_pem(out.other_name_key_file, nullptr, other_key);

  EVP_PKEY* other_ca_key = new_p256_key();
  X509* other_ca =
      new_certificate("Tavolk Other Test CA", nullptr, other_ca_key, nullptr, nullptr, 4);
  write_pem(out.other_ca_file, other_ca, nullptr);

  // Each certificate holds its own reference to its public key, so the keys can be freed
  // separately.
  for (X509* cert : {ca, server, other, other_ca}) X509_free(cert);
  for (EVP_PKEY* key : {ca_key, server_key, other_key, other_ca_key}) EVP_PKEY_free(key);
  return out;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavolk-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tavolk::testing
