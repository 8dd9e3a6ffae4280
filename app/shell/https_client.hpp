// A small HTTPS client for the shell's two outside requests: the telemetry report and the
// updater's feed and package downloads. libcurl underneath, always with: HTTPS only, TLS
// verification on (the system trust store, or a CA file given by tests), no proxy, no
// redirects followed, no retries, a total time limit and a cap on the answer's size.
//
// Thread safety: a client holds only settings; send may run on several threads at once.
// The request blocks its calling thread; `cancel` stops it at the next transfer step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tavolk/core/result.hpp"

namespace tavolk::app {

struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // must be https
  std::string body;            // POST only
  std::string content_type;    // POST only
  std::string user_agent;
  std::chrono::milliseconds timeout{30'000};
  std::uint64_t max_response_bytes = 1 << 20;
  bool keep_body = true;  // false: the answer's body is dropped as it arrives
  // Called once the answer's headers are in, with its length when announced.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  // Called for each chunk of the body that arrives.
  std::function<void(std::uint64_t)> on_chunk;
  // Set from another thread to stop the transfer.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

class HttpsClient {
 public:
  // `ca_file` empty: the system trust store; otherwise only that PEM file's certificates.
  explicit HttpsClient(std::string ca_file = {});

  // One request. Fails with a short description (time-out, TLS, connection, size) when no
  // complete answer arrived; any HTTP status is an answer.
  Expected<HttpsResponse, std::string> send(const HttpsRequest& request) const;

 private:
  std::string ca_file_;
};

}  // namespace tavolk::app
