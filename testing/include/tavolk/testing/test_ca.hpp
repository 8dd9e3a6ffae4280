// A throw-away certificate authority made in process (P-256 keys, valid for a day), for
// tests that need TLS without the started test services. The services' own CA
// (scripts/lib/services/ca.sh, TAVOLK_TEST_CA and friends) serves the real servers.
//
// Thread safety: make_test_certificates may run on several threads with different folders.
#pragma once

#include <filesystem>

namespace tavolk::testing {

struct TestCertificates {
  std::filesystem::path ca_file;    // the test CA
  std::filesystem::path cert_file;  // server: DNS:localhost, IP:127.0.0.1, IP:::1
  std::filesystem::path key_file;
  // Signed by the same CA but only for DNS:otherhost.invalid: trusted, wrong name.
  std::filesystem::path other_name_cert_file;
  std::filesystem::path other_name_key_file;
  // A second CA that signed nothing here: trusting only it trusts none of these servers.
  std::filesystem::path other_ca_file;
};

// Writes the files above into `folder`. Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// A fresh temporary folder, removed with its content when the object is destroyed.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavolk::testing
