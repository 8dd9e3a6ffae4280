// The SSH tunnel service: lets every network engine reach its database server through an
// SSH server. For one open connection it connects to the SSH server (our own TCP socket,
// handed to libssh), checks the host key against the known_hosts files before anything
// else, signs in with the connection's one method, proves that the server can reach the
// database host with a test channel, and then listens on a fresh port of 127.0.0.1. Every
// local connection to that port becomes one "direct-tcpip" channel to the database host
// and port, with bytes copied both ways.
//
// Each tunnel has one thread of its own, which owns the libssh session and serves all of
// the tunnel's forwarded connections; releasing the TunnelHandle stops that thread, which
// closes the local port, every forwarded connection and the SSH connection before the
// release returns. A lost SSH session is not re-established: the thread closes the port.
// The handle's report names the tunnel and the latest trouble its SSH side saw, for messages
// about failures behind it.
//
// Thread safety: SshTunnelService is shared; `open` and `trust_host_key_entry` may run on
// several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "tavolk/core/engine.hpp"
#include "tavolk/ssh/known_hosts.hpp"

namespace tavolk::ssh {

// The time limits of a tunnel; tests shorten them.
struct TunnelLimits {
  // TCP connect to the SSH server, name resolution included.
  std::chrono::milliseconds connect{10'000};
  // The SSH handshake, counted from the end of the TCP connect.
  std::chrono::milliseconds handshake{10'000};
  // Sign-in (every request to the server and to the agent), counted from its start.
  std::chrono::milliseconds sign_in{10'000};
  // The test channel: the server's answer to opening it, counted from the request.
  std::chrono::milliseconds test_channel{10'000};
  // A keep-alive request goes out each time this passes without data from the server...
  std::chrono::milliseconds keepalive_interval{30'000};
  // ...and the connection is dropped when the interval passes again with this many unanswered.
  int keepalive_max_unanswered = 3;
  // A local connection whose data the SSH server takes none of for this long (its channel's
  // window stays shut while the server answers keep-alives) is reset. Longer than the
  // engines' own two-minute console limits, so that their messages come first; this only
  // ends a client that has no limit of its own.
  std::chrono::milliseconds write_stall{150'000};
};

class SshTunnelService final : public TunnelOpener {
 public:
  explicit SshTunnelService(std::shared_ptr<const KnownHostsFiles> known_hosts,
                            TunnelLimits limits = {});

  // Opens a tunnel to target_host:target_port through the SSH server of `ssh` and answers
  // 127.0.0.1 with the port the system chose. Blocks until the tunnel is up or has failed;
  // after a failure nothing stays behind. Each step waits at most its limit (TunnelLimits);
  // a server that stops answering fails the step with a message that names it. Fails with
  // Connection (the tunnel's message),
  // InvalidInput (settings the user must fix), UnknownHostKey (carrying the key the
  // interface may offer to trust) or HostKeyChanged.
  Result<Opened> open(const SshConfig& ssh, std::optional<std::string> secret,
                      const std::string& target_host, std::uint16_t target_port) override;

  const KnownHostsFiles& known_hosts() const { return *known_hosts_; }

  // True when a server reached as host:port offered exactly this key since the service
  // was created.
  bool was_offered(const std::string& host, std::uint16_t port, const PublicKey& key) const;

 private:
  void remember_offer(const std::string& host, std::uint16_t port, const PublicKey& key);

  std::shared_ptr<const KnownHostsFiles> known_hosts_;
  TunnelLimits limits_;
  mutable std::mutex offered_mutex_;
  std::set<std::tuple<std::string, std::uint16_t, std::string>> offered_;  // host, port, blob
};

// The work of the trust_host_key command: appends `key` to the profile's known_hosts with
// learn_host_key. Refuses (InvalidInput) a key text that is not an OpenSSH public key and a
// key that no server reached as key.host:key.port offered to this service; the rest of the
// rules are learn_host_key's.
Result<void> trust_host_key_entry(const SshTunnelService& service, const HostKey& key);

// "{username}@{host}" for port 22, else "{username}@{host}:{port}"; every tunnel message
// names the SSH server this way.
std::string ssh_destination(const SshConfig& ssh);

}  // namespace tavolk::ssh
