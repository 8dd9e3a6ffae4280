// Our SSH tunnel against OpenSSH's `ssh -N -L` over the same server, the same key and the
// same cipher (chacha20-poly1305@openssh.com): bulk throughput from the database side to
// the client, and the round trip of a small query on an open connection, the two tunnels'
// runs taken in turns. Prints the medians of each (wall time, CPU time and minor page faults
// of this process) and the ratios at the end (ours / OpenSSH; above 1 is better for
// throughput, below 1 for latency).
//
// Needs the OpenSSH test server: scripts/services start DIR ssh, then source
// DIR/services.env. Without it the benchmark says so and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/ssh/tunnel_service.hpp"

extern char** environ;

namespace {

constexpr std::uint64_t kBulkBytes = 64ull << 20;
constexpr std::size_t kQueryBytes = 64;
constexpr int kRoundTrips = 1000;  // one run of the small query
constexpr int kRuns = 9;
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

using tavolk::bench::env;

int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

bool receive_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// The database side: a command byte, then 'b' + 8-byte count streams that many bytes back,
// 'e' echoes fixed-size queries until the client closes.
class DatabaseStandIn {
 public:
  DatabaseStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(serve, fd).detach();
      }
    });
  }
  ~DatabaseStandIn() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int fd) {
    char command = 0;
    if (receive_all(fd, &command, 1) && command == 'b') {
      std::uint64_t count = 0;
      if (receive_all(fd, reinterpret_cast<char*>(&count), sizeof count)) {
        std::vector<char> block(1 << 16, 'x');
        while (count > 0) {
          std::size_t n = std::min<std::uint64_t>(count, block.size());
          if (!send_all(fd, block.data(), n)) break;
          count -= n;
        }
      }
    } else if (command == 'e') {
      char query[kQueryBytes];
      while (receive_all(fd, query, sizeof query) && send_all(fd, query, sizeof query)) {
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// `ssh -N -L` with the same key, known_hosts and cipher; stopped when destroyed.
class OpenSshTunnel {
 public:
  OpenSshTunnel(std::uint16_t target) : port_(free_port()) {
    std::vector<std::string> args = {"ssh",
                                     "-N",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "ExitOnForwardFailure=yes",
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     "UserKnownHostsFile=" + env("TAVOLK_SSH_KNOWN_HOSTS"),
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-i",
                                     env("TAVOLK_SSH_KEY_PLAIN"),
                                     "-c",
                                     kCipher,
                                     "-o",
                                     "Compression=no",
                                     "-p",
                                     env("TAVOLK_SSH_PORT"),
                                     "-L",
                                     std::to_string(port_) + ":127.0.0.1:" + std::to_string(target),
                                     env("TAVOLK_SSH_KEY_USER") + "@" + env("TAVOLK_SSH_HOST")};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "ssh", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      int fd = connect_local(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~OpenSshTunnel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One bulk transfer of kBulkBytes from the database side through the tunnel at `port`.
bool bulk_once(std::uint16_t port, std::vector<char>& buffer) {
  int fd = connect_local(port);
  if (fd < 0) return false;
  char request[1 + sizeof kBulkBytes] = {'b'};
  std::memcpy(request + 1, &kBulkBytes, sizeof kBulkBytes);
  send_all(fd, request, sizeof request);
  std::uint64_t received = 0;
  while (received < kBulkBytes) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += std::uint64_t(n);
  }
  ::close(fd);
  return received == kBulkBytes;
}

// An open connection through the tunnel that echoes small queries.
class EchoConnection {
 public:
  explicit EchoConnection(std::uint16_t port) : fd_(connect_local(port)) {
    char command = 'e';
    if (fd_ >= 0 && !send_all(fd_, &command, 1)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~EchoConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  EchoConnection(const EchoConnection&) = delete;
  EchoConnection& operator=(const EchoConnection&) = delete;

  // kRoundTrips queries, each sent once the answer to the one before is in.
  bool round_trips() {
    char query[kQueryBytes] = {};
    for (int i = 0; i < kRoundTrips; ++i) {
      if (fd_ < 0 || !send_all(fd_, query, sizeof query) || !receive_all(fd_, query, sizeof query))
        return false;
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

int main() {
  if (env("TAVOLK_SSH_HOST").empty() || env("TAVOLK_SSH_KEY_PLAIN").empty()) {
    std::fprintf(stderr,
                 "ssh_tunnel_bench: TAVOLK_SSH_* not set; run scripts/services start DIR ssh "
                 "and source DIR/services.env\n");
    return 0;
  }
  DatabaseStandIn database;

  namespace fs = std::filesystem;
  fs::path profile = fs::temp_directory_path() / ("tavolk-ssh-bench-" + std::to_string(::getpid()));
  fs::create_directories(profile);
  fs::copy_file(env("TAVOLK_SSH_KNOWN_HOSTS"), profile / "known_hosts",
                fs::copy_options::overwrite_existing);
  tavolk::ssh::SshTunnelService service(
      tavolk::ssh::share_known_hosts({profile / "known_hosts", std::nullopt}));
  tavolk::SshConfig ssh{env("TAVOLK_SSH_HOST"),
                        std::uint16_t(std::stoi(env("TAVOLK_SSH_PORT"))),
                        env("TAVOLK_SSH_KEY_USER"),
                        {tavolk::SshAuth::Method::Key, env("TAVOLK_SSH_KEY_PLAIN")}};
  auto ours = service.open(ssh, std::nullopt, "127.0.0.1", database.port());
  if (!ours) {
    std::fprintf(stderr, "ssh_tunnel_bench: %s\n",
                 tavolk::core_error_display(ours.error()).c_str());
    return 1;
  }
  OpenSshTunnel openssh(database.port());
  if (!openssh.ready()) {
    std::fprintf(stderr, "ssh_tunnel_bench: ssh -N -L did not come up\n");
    return 1;
  }

  // Each kind of run in turns, the two tunnels one after the other in every round, so that
  // a load on the shared machine that comes and goes weighs on both. CPU time and faults are
  // this process's: our tunnel's threads and the client side; ssh -N -L is a process apart.
  std::vector<char> buffer(1 << 16);
  const std::uint16_t our_port = ours->address.port, their_port = openssh.port();
  const std::vector<tavolk::bench::RunCost> bulk = tavolk::bench::median_costs_in_turns(
      kRuns, {{[&] { return bulk_once(our_port, buffer); }},
              {[&] { return bulk_once(their_port, buffer); }}});
  EchoConnection our_echo(our_port), their_echo(their_port);
  const std::vector<tavolk::bench::RunCost> echo = tavolk::bench::median_costs_in_turns(
      kRuns,
      {{[&] { return our_echo.round_trips(); }}, {[&] { return their_echo.round_trips(); }}});
  for (const auto* costs : {&bulk, &echo}) {
    if (!(*costs)[0].ok() || !(*costs)[1].ok()) {
      std::fprintf(stderr, "ssh_tunnel_bench: a run failed\n");
      return 1;
    }
  }
  auto mib_per_second = [](const tavolk::bench::RunCost& cost) {
    return static_cast<double>(kBulkBytes) / (1 << 20) / (cost.wall_ms / 1000.0);
  };
  std::printf("ssh tunnel: medians of %d runs taken in turns\n", kRuns);
  std::printf("bulk transfer of %llu MiB:\n", static_cast<unsigned long long>(kBulkBytes >> 20));
  tavolk::bench::print_cost_header();
  tavolk::bench::print_cost("tavolk", bulk[0]);
  tavolk::bench::print_cost("ssh -N -L", bulk[1]);
  std::printf("%d round trips of a %zu-byte query:\n", kRoundTrips, kQueryBytes);
  tavolk::bench::print_cost_header();
  tavolk::bench::print_cost("tavolk", echo[0]);
  tavolk::bench::print_cost("ssh -N -L", echo[1]);
  std::printf(
      "%-24s ours / ssh -N -L = %.2f (throughput: above 1 is faster; %.0f against %.0f MiB/s)\n",
      "BulkThroughput", mib_per_second(bulk[0]) / mib_per_second(bulk[1]), mib_per_second(bulk[0]),
      mib_per_second(bulk[1]));
  std::printf("%-24s ours / ssh -N -L = %.2f (latency: below 1 is faster; %.1f against %.1f us)\n",
              "SmallQueryRoundTrip", echo[0].wall_ms / echo[1].wall_ms,
              echo[0].wall_ms * 1000.0 / kRoundTrips, echo[1].wall_ms * 1000.0 / kRoundTrips);
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  return 0;
}
