// Our SSH tunnel against OpenSSH's `ssh -N -L` over the same server, the same key and the
// same cipher (chacha20-poly1305@openssh.com): bulk throughput from the database side to
// the client (256 MiB a run), and the round trip of a small query on an open connection
// (2000 a run). The two tunnels run in turns (median_costs_in_turns), so both see the same
// load on a shared machine. CPU is the whole work of a run: this process (the client, the
// database stand-in and, for ours, the tunnel's thread) plus, for OpenSSH, its ssh process
// (read from /proc). Prints throughput, CPU, minor faults and peak memory, and the ratios
// ours / OpenSSH.
//
// usage: tavolk_bench_ssh_tunnel [RUNS]   (default 7)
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
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/ssh/tunnel_service.hpp"

extern char** environ;

namespace {

using tavolk::bench::env;

constexpr std::uint64_t kBulkBytes = 256ull << 20;
constexpr int kQueriesPerRun = 2000;
constexpr std::size_t kQueryBytes = 64;
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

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
  pid_t pid() const { return pid_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// CPU time (user and system) of process `pid` so far, in milliseconds; 0 when unreadable.
double process_cpu_ms(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return 0;
  char text[1024] = {};
  std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  // Fields 14 and 15 (utime, stime) follow the command name, which ends with ") ".
  const char* rest = std::strrchr(text, ')');
  if (rest == nullptr || n == 0) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// One bulk transfer of kBulkBytes through the tunnel at `port`.
bool bulk_transfer(std::uint16_t port) {
  static std::vector<char> buffer(1 << 16);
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

// kQueriesPerRun round trips of a small query on one open connection through `port`.
bool small_queries(std::uint16_t port) {
  int fd = connect_local(port);
  if (fd < 0) return false;
  char command = 'e';
  bool ok = send_all(fd, &command, 1);
  char query[kQueryBytes] = {};
  for (int i = 0; ok && i < kQueriesPerRun; ++i) {
    ok = send_all(fd, query, sizeof query) && receive_all(fd, query, sizeof query);
  }
  ::close(fd);
  return ok;
}

struct Peer {
  const char* name;
  std::uint16_t port;
  pid_t process;  // a tunnel process of its own whose CPU counts too; 0 for ours
};

// Runs `once` for each peer in turns and prints wall, CPU (this process plus the peer's own
// process) and minor faults per peer, then ours / OpenSSH.
void measure(const char* title, int runs, const std::vector<Peer>& peers,
             const std::function<bool(std::uint16_t)>& once, double bytes_per_run) {
  std::vector<std::vector<double>> process_cpu(peers.size());
  std::vector<tavolk::bench::Contender> kinds;
  for (std::size_t k = 0; k < peers.size(); ++k) {
    kinds.push_back({[&, k, warm = false]() mutable {
      const Peer& peer = peers[k];
      const double before = peer.process > 0 ? process_cpu_ms(peer.process) : 0;
      const bool ok = once(peer.port);
      // The helper's first call of each kind warms up and counts for nothing.
      if (peer.process > 0 && warm) process_cpu[k].push_back(process_cpu_ms(peer.process) - before);
      warm = true;
      return ok;
    }});
  }
  std::vector<tavolk::bench::RunCost> costs = tavolk::bench::median_costs_in_turns(runs, kinds);
  std::printf("%s, median of %d runs taken in turns\n", title, runs);
  std::printf("  %-10s %10s %10s %10s %12s %12s\n", "", "wall ms", "MB/s", "CPU ms", "+ ssh ms",
              "minor faults");
  std::vector<double> totals(peers.size());
  for (std::size_t k = 0; k < peers.size(); ++k) {
    if (!costs[k].ok()) {
      std::printf("  %-10s failed\n", peers[k].name);
      continue;
    }
    double tunnel = 0;
    if (!process_cpu[k].empty()) {
      std::vector<double> values = process_cpu[k];
      std::sort(values.begin(), values.end());
      tunnel = values[values.size() / 2];
    }
    totals[k] = costs[k].cpu_ms + tunnel;
    std::printf("  %-10s %10.1f %10.1f %10.1f %12.1f %12.0f\n", peers[k].name, costs[k].wall_ms,
                bytes_per_run > 0 ? bytes_per_run / 1e6 / (costs[k].wall_ms / 1000) : 0.0,
                costs[k].cpu_ms, tunnel, costs[k].minor_faults);
  }
  if (costs[0].ok() && costs[1].ok()) {
    std::printf("  ours / ssh -N -L: wall %.2f (below 1 is faster), CPU %.2f",
                costs[0].wall_ms / costs[1].wall_ms, totals[1] > 0 ? totals[0] / totals[1] : 0.0);
    if (bytes_per_run > 0) std::printf(", throughput %.2f", costs[1].wall_ms / costs[0].wall_ms);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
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

  const std::vector<Peer> peers = {{"tavolk", ours->address.port, 0},
                                   {"openssh", openssh.port(), openssh.pid()}};
  measure("bulk transfer, 256 MiB from the database side", runs, peers, bulk_transfer,
          double(kBulkBytes));
  measure("small query, 2000 round trips of 64 bytes", runs, peers, small_queries, 0);
  std::printf(
      "peak resident set: this process %ld KiB (client, stand-in and our tunnel), "
      "ssh %ld KiB\n",
      tavolk::bench::own_peak_kib(),
      tavolk::bench::status_kib("/proc/" + std::to_string(openssh.pid()) + "/status", "VmHWM"));
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  return 0;
}
