// Test support: a throw-away certificate authority with a server certificate for
// 127.0.0.1 and localhost, and a local HTTPS listener that records what it receives.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavolk::app::testing {

// Writes ca.pem, server.pem and server-key.pem into `folder` (P-256 keys, valid for a day).
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// A fresh temporary folder, removed with its content when the object is destroyed.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string user_agent;
  std::string content_type;
};

// An HTTPS server on 127.0.0.1 (a free port) using the test certificates.
class LocalHttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LocalHttpsServer(const TestCertificates& certificates);
  ~LocalHttpsServer();

  void post(const std::string& path, Handler handler);
  void get(const std::string& path, Handler handler);
  // Starts listening; call after registering the handlers.
  void start();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<ReceivedRequest> requests() const;

 private:
  void record(const httplib::Request& request);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace tavolk::app::testing
