// Helpers of the SSH tunnel tests: the test server's settings from the environment that
// scripts/services writes, temporary folders, small TCP servers (echo, silent, closing)
// and a relay that can cut or freeze the path to the SSH server.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavolk::ssh::testing {

std::optional<std::string> env(const char* name);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// The real OpenSSH server of scripts/services; absent without its variables.
struct SshServer {
  std::string host;
  std::uint16_t port = 0;
  std::string password_user, password_user_password;
  std::string key_user, key_user_password;
  std::string nofwd_user, nofwd_user_password;
  std::string both_user, both_user_password;
  std::string key_plain, key_encrypted, key_passphrase, key_agent, key_certified;
  std::string key_unauthorized;
  std::string agent_socket;
  std::string host_key_ed25519, host_key_rsa;  // "type base64" of the server's keys
  std::string fingerprint_ed25519;
  std::string known_hosts_hashed, known_hosts_plain, known_hosts_mismatch;
};
const SshServer* ssh_server();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it with nullopt) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A TCP server on 127.0.0.1 with one thread per connection running `serve(fd)`; the
// connection is closed when `serve` returns. Stops and joins everything when destroyed.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> serve);
  ~TcpServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::function<void(int)> serve_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Echoes every byte back until the peer closes.
std::unique_ptr<TcpServer> echo_server();
// Accepts and never sends a byte (until the test ends).
std::unique_ptr<TcpServer> silent_server();

// Relays TCP connections to 127.0.0.1:target. cut() closes every relayed connection and
// stops accepting; freeze() keeps them open but stops moving bytes.
class Relay {
 public:
  explicit Relay(std::uint16_t target);
  ~Relay();
  std::uint16_t port() const;
  void cut();
  void freeze();

 private:
  std::uint16_t target_;
  std::atomic<bool> frozen_{false};
  std::unique_ptr<TcpServer> server_;
};

// A connected client socket to 127.0.0.1:port, or -1 with errno set.
int connect_local(std::uint16_t port);
bool send_all(int fd, const std::string& bytes);
// Reads exactly `size` bytes; fewer when the peer closes first.
std::string receive_exact(int fd, std::size_t size);
// True when 127.0.0.1:port refuses connections within `seconds`.
bool becomes_refused(std::uint16_t port, int seconds);

// An ssh-agent of our own on a socket in `folder`, holding the given key files (with the
// certificate beside a key, ssh-add adds it too). Stopped when destroyed.
class Agent {
 public:
  // With `confirm`, every use of a key needs a confirmation that no one can give here, so
  // the agent refuses to sign.
  Agent(const std::filesystem::path& folder, const std::vector<std::string>& keys,
        bool confirm = false);
  ~Agent();
  const std::string& socket() const { return socket_; }
  bool started() const { return pid_ > 0; }

 private:
  std::string socket_;
  int pid_ = -1;
};

}  // namespace tavolk::ssh::testing
