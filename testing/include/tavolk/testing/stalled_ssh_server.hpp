// An SSH server on 127.0.0.1 (libssh's server side) that completes the key exchange with a
// fresh Ed25519 host key and then stops answering at a chosen step, keeping the connection
// open: before sign-in (the service request is never answered), or after a successful
// password sign-in when the client asks for a channel. Tests of the tunnel's time limits
// connect to it with `known_hosts_line()` trusted.
//
// Thread safety: construct and destroy on one thread; the accessors may be called from any.
// Every connection is served on a thread of its own; the destructor ends them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssh_key_struct;  // libssh's ssh_key

namespace tavolk::testing {

class StalledSshServer {
 public:
  enum class StallAt {
    SignIn,   // the key exchange completes; nothing after it is answered
    Channel,  // any password is accepted; a channel request is never answered
  };

  explicit StalledSshServer(StallAt at);
  ~StalledSshServer();
  StalledSshServer(const StalledSshServer&) = delete;
  StalledSshServer& operator=(const StalledSshServer&) = delete;

  // False when the listener or the host key could not be made (the test should fail).
  bool started() const { return port_ != 0 && !host_key_.empty(); }
  std::uint16_t port() const { return port_; }
  // "[127.0.0.1]:PORT ssh-ed25519 BASE64\n", the line a known_hosts file trusts it with.
  std::string known_hosts_line() const;
  // Connections whose key exchange completed.
  int key_exchanges() const { return key_exchanges_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  StallAt at_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string host_key_;                   // "ssh-ed25519 BASE64"
  ssh_key_struct* private_key_ = nullptr;  // handed to every connection's key exchange
  std::atomic<bool> stopping_{false};
  std::atomic<int> key_exchanges_{0};
  std::mutex mutex_;
  std::vector<int> connections_;  // guarded by mutex_
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tavolk::testing
