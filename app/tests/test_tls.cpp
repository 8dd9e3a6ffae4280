/*
 * Builds a small certificate chain with OpenSSL and serves HTTPS from it on the loopback address.
 * A self-signed CA signs a server certificate; both go to disk as PEM files, since the server
 * loads its pair by file name and a client can be given the CA file. The folder and the files must
 * therefore exist before the server is constructed. Handlers are registered next, then start()
 * binds a port, and from then on url() gives usable addresses. Requests arrive on the server's
 * threads and are copied into a list that a mutex shares with the test thread.
 */
#include "test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tavolk::app::testing {
namespace {

// The caller owns the returned key and releases it with EVP_PKEY_free.
EVP_PKEY* new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// The value is OpenSSL's configuration syntax. Values such as "hash" and "keyid" are computed from
// the certificates in the context, so both subject and issuer have to be set there; for a
// self-signed certificate they are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  // The position -1 appends. The certificate stores its own copy, which is why the extension is
  // freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the result is a self-signed CA, otherwise a server certificate signed by that
// issuer. Pass issuer and issuer_key together, because the name comes from one and the signature
// from the other.
X509* new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates a clock that runs slightly behind. The end is counted
  // from now, so the whole span is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The name pointer belongs to the certificate and must not be freed. A self-signed certificate
  // names itself as issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The identifier is a hash of the public key, so the key has to be set before this point.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    // This copies the issuer's subject key identifier, so the CA must already carry that
    // extension.
    add_extension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Either pointer may be null, and that part is then left out. The private key is written
// unencrypted, as no cipher is passed.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  if (cert) PEM_write_X509(file, cert);
  if (key) PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  EVP_PKEY* ca_key = new_p256_key();
  X509* ca = new_certificate("Tavolk Test CA", ca_key, nullptr, nullptr, 1);
  EVP_PKEY* server_key = new_p256_key();
  // The serial differs from the CA's 1, as both certificates carry the same issuer name.
  X509* server = new_certificate("localhost", server_key, ca, ca_key, 2);
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  write_pem(out.ca_file, ca, nullptr);
  write_pem(out.cert_file, server, nullptr);
  write_pem(out.key_file, nullptr, server_key);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

// mkdtemp replaces the X characters inside the string itself, so the pattern holds the real folder
// name afterwards.
TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavolk-app-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

LocalHttpsServer::LocalHttpsServer(const TestCertificates& certificates)
    : server_(std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(),
                                                   certificates.key_file.c_str())) {}

LocalHttpsServer::~LocalHttpsServer() {
  // Stopping makes the listening call return so that the join can finish. Without start() there is
  // no thread to join, hence the check.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LocalHttpsServer::record(const httplib::Request& request) {
  // Runs on a server thread while the test may be reading the list through requests().
  std::lock_guard lock(mutex_);
  requests_.push_back({request.method, request.path, request.body,
                       request.get_header_value("User-Agent"),
                       request.get_header_value("Content-Type")});
}

void LocalHttpsServer::post(const std::string& path, Handler handler) {
  server_->Post(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
    // Recording comes first, so the request is listed even when the handler throws.
    record(req);
    handler(req, res);
  });
}

void LocalHttpsServer::get(const std::string& path, Handler handler) {
  server_->Get(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
    record(req);
    handler(req, res);
  });
}

void LocalHttpsServer::start() {
  // Binding happens before the thread starts, so a failure is thrown to the caller and the port is
  // known once this returns. The loop at the end waits until the server is running, so a test can
  // connect at once.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test HTTPS server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

std::string LocalHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> LocalHttpsServer::requests() const {
  // The copy is made under the lock, so the caller can go through it while more requests arrive.
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tavolk::app::testing
