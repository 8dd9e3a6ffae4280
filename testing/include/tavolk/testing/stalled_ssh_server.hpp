// An SSH server on 127.0.0.1 (libssh's server side) that completes the key exchange with a
// fresh Ed25519 host key and then stops answering at a chosen step, keeping the connection
// open: before sign-in (the service request is never answered), after a successful password
// sign-in when the client asks for a channel, or in the middle of a forwarded connection: it
// forwards "direct-tcpip" channels to 127.0.0.1 at the asked port but stops reading each
// channel after its first kForwardedBytesRead bytes, while it goes on answering everything
// else (keep-alives included) and never reopens that channel's window. Tests of the tunnel's
// time limits connect to it with `known_hosts_line()` trusted.
//
// Thread safety: construct and destroy on one thread; the accessors may be called from any.
// Every connection is served on a thread of its own; the destructor ends them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tavolk/testing/loopback_listener.hpp"

struct ssh_key_struct;      // libssh's ssh_key
struct ssh_session_struct;  // libssh's ssh_session

namespace tavolk::testing {

class StalledSshServer {
 public:
  enum class StallAt {
    SignIn,         // the key exchange completes; nothing after it is answered
    Channel,        // any password is accepted; a channel request is never answered
    ForwardedData,  // any password is accepted; forwarded channels stop being read
  };
  static constexpr std::size_t kForwardedBytesRead = 64 * 1024;

  explicit StalledSshServer(StallAt at);
  ~StalledSshServer() = default;
  StalledSshServer(const StalledSshServer&) = delete;
  StalledSshServer& operator=(const StalledSshServer&) = delete;

  // False when the host key could not be made (the test should fail).
  bool started() const { return !host_key_.empty(); }
  std::uint16_t port() const { return listener_.port(); }
  // "[127.0.0.1]:PORT ssh-ed25519 BASE64\n", the line a known_hosts file trusts it with.
  std::string known_hosts_line() const;
  // Connections whose key exchange completed.
  int key_exchanges() const { return key_exchanges_.load(); }
  // Forwarded channels that the server stopped reading (ForwardedData).
  int stalled_channels() const { return stalled_channels_.load(); }
  // From now on, requests to open a forwarded channel get no answer at all (ForwardedData).
  void stop_answering_channel_opens() { ignoring_opens_ = true; }
  // Later requests are answered again (those dropped meanwhile never are).
  void answer_channel_opens() { ignoring_opens_ = false; }

 private:
  struct FreeKey {
    void operator()(ssh_key_struct* key) const;
  };
  void serve(int fd);
  void forward(ssh_session_struct* session);

  StallAt at_;
  std::unique_ptr<ssh_key_struct, FreeKey> private_key_;  // lent to every key exchange
  std::string host_key_;                                  // "ssh-ed25519 BASE64"
  std::atomic<int> key_exchanges_{0};
  std::atomic<int> stalled_channels_{0};
  std::atomic<bool> ignoring_opens_{false};
  // Last, so that its connections end before the key goes.
  LoopbackListener listener_;
};

}  // namespace tavolk::testing
