// Our SSH tunnel against OpenSSH's `ssh -N -L` over the same server, the same key and the
// same cipher (chacha20-poly1305@openssh.com): bulk throughput from the database side to
// the client, and the round trip of a small query on an open connection. Prints the ratios
// at the end (ours / OpenSSH; above 1 is better for throughput, below 1 for latency).
//
// Needs the OpenSSH test server: scripts/services start DIR ssh, then source
// DIR/services.env. Without it the benchmark says so and exits.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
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

#include "tavolk/ssh/tunnel_service.hpp"

extern char** environ;

namespace {

constexpr std::uint64_t kBulkBytes = 64ull << 20;
constexpr std::size_t kQueryBytes = 64;
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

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

void bulk_throughput(benchmark::State& state, std::uint16_t port) {
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    int fd = connect_local(port);
    if (fd < 0) {
      state.SkipWithError("cannot connect through the tunnel");
      return;
    }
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
    if (received != kBulkBytes) {
      state.SkipWithError("the stream ended early");
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBulkBytes));
}

void small_query(benchmark::State& state, std::uint16_t port) {
  int fd = connect_local(port);
  if (fd < 0) {
    state.SkipWithError("cannot connect through the tunnel");
    return;
  }
  char command = 'e';
  send_all(fd, &command, 1);
  char query[kQueryBytes] = {};
  for (auto _ : state) {
    if (!send_all(fd, query, sizeof query) || !receive_all(fd, query, sizeof query)) {
      state.SkipWithError("the connection ended");
      break;
    }
  }
  ::close(fd);
}

// Prints the usual table and keeps each benchmark's figure for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto bytes = run.counters.find("bytes_per_second");
      std::string name = run.benchmark_name();
      if (name.ends_with("/real_time")) name.resize(name.size() - 10);
      figures_[name] =
          bytes != run.counters.end() ? double(bytes->second) : run.GetAdjustedRealTime();
    }
  }
  void print_ratios() const {
    auto ratio = [&](const std::string& name, const char* what) {
      auto ours = figures_.find(name + "/tavolk");
      auto theirs = figures_.find(name + "/openssh");
      if (ours == figures_.end() || theirs == figures_.end() || theirs->second == 0) return;
      std::printf("%-24s ours / ssh -N -L = %.2f (%s)\n", name.c_str(),
                  ours->second / theirs->second, what);
    };
    ratio("BulkThroughput", "throughput: above 1 is faster");
    ratio("SmallQueryRoundTrip", "latency: below 1 is faster");
  }

 private:
  std::map<std::string, double> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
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

  const std::pair<const char*, std::uint16_t> peers[] = {{"tavolk", ours->address.port},
                                                         {"openssh", openssh.port()}};
  for (const auto& [name, port] : peers) {
    benchmark::RegisterBenchmark((std::string("BulkThroughput/") + name).c_str(), bulk_throughput,
                                 port)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const auto& [name, port] : peers) {
    benchmark::RegisterBenchmark((std::string("SmallQueryRoundTrip/") + name).c_str(), small_query,
                                 port)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  return 0;
}
