/*
 * Supplies the SSH tests with their surroundings: settings of a real SSH server taken from the
 * environment, temporary folders and variables that are put back, small local TCP servers, and an
 * ssh-agent process. TcpServer runs one accepting thread and one thread per connection, and the
 * echo server, the silent server and Relay differ only in the function they give it. Relay
 * forwards to another local port and can be frozen or cut to imitate a failing network.
 * Destructors undo the setup, so a test needs no cleanup of its own.
 */
#include "ssh_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tavolk::ssh::testing {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so a script may export a name without a value.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A file that cannot be opened gives an empty string, so a test that must tell the two apart has
// to check that the file exists.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

// "type base64" from a .pub file.
std::string public_key_fields(const std::string& path) {
  std::istringstream in(read_text(path));
  std::string type, base64;
  in >> type >> base64;
  // The comment at the end of the line is dropped, which leaves the same form as public_key_text
  // gives.
  return type + " " + base64;
}

}  // namespace

const SshServer* ssh_server() {
  // The environment is read once, on the first call; later changes to the variables have no
  // effect. Without a host and a port the result is null, so callers must check it. The other
  // settings fall back to empty strings.
  static const std::optional<SshServer> server = []() -> std::optional<SshServer> {
    if (!env("TAVOLK_SSH_HOST") || !env("TAVOLK_SSH_PORT")) return std::nullopt;
    auto get = [](const char* name) { return env(name).value_or(""); };
    SshServer s;
    s.host = get("TAVOLK_SSH_HOST");
    s.port = std::uint16_t(std::stoi(get("TAVOLK_SSH_PORT")));
    s.password_user = get("TAVOLK_SSH_PASSWORD_USER");
    s.password_user_password = get("TAVOLK_SSH_PASSWORD_USER_PASSWORD");
    s.key_user = get("TAVOLK_SSH_KEY_USER");
    s.key_user_password = get("TAVOLK_SSH_KEY_USER_PASSWORD");
    s.nofwd_user = get("TAVOLK_SSH_NOFWD_USER");
    s.nofwd_user_password = get("TAVOLK_SSH_NOFWD_USER_PASSWORD");
    s.both_user = get("TAVOLK_SSH_BOTH_USER");
    s.both_user_password = get("TAVOLK_SSH_BOTH_USER_PASSWORD");
    s.key_plain = get("TAVOLK_SSH_KEY_PLAIN");
    s.key_encrypted = get("TAVOLK_SSH_KEY_ENCRYPTED");
    s.key_passphrase = get("TAVOLK_SSH_KEY_PASSPHRASE");
    s.key_agent = get("TAVOLK_SSH_KEY_AGENT");
    s.key_certified = get("TAVOLK_SSH_KEY_CERTIFIED");
    s.key_unauthorized = get("TAVOLK_SSH_KEY_UNAUTHORIZED");
    s.agent_socket = get("TAVOLK_SSH_AGENT_SOCK");
    s.host_key_ed25519 = public_key_fields(get("TAVOLK_SSH_HOST_KEY_ED25519"));
    s.host_key_rsa = public_key_fields(get("TAVOLK_SSH_HOST_KEY_RSA"));
    s.fingerprint_ed25519 = get("TAVOLK_SSH_HOST_FINGERPRINT_ED25519");
    s.known_hosts_hashed = get("TAVOLK_SSH_KNOWN_HOSTS");
    s.known_hosts_plain = get("TAVOLK_SSH_KNOWN_HOSTS_PLAIN");
    s.known_hosts_mismatch = get("TAVOLK_SSH_KNOWN_HOSTS_MISMATCH");
    return s;
  }();
  return server ? &*server : nullptr;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavolk-ssh-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer. On
  // failure the path stays empty, which the destructor checks before it removes anything.
  char* made = ::mkdtemp(pattern.data());
  path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is saved before setenv or unsetenv can invalidate the pointer. A variable that
  // was not set leaves saved_ empty, and the destructor then removes it again instead of setting
  // it to "".
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TcpServer::TcpServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  // The address was bound with port 0, so the port the kernel chose has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The wait ends after 50 ms at the latest, so the thread soon sees stopping_ even when
      // nobody connects.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve_(fd);
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has been closed and may already belong to something else.
        std::lock_guard inner(mutex_);
        std::erase(connections_, fd);
        ::close(fd);
      });
    }
  });
}

// The acceptor is joined first, so no connection or thread can be added afterwards. The shutdown
// then wakes serving threads blocked in recv. They are joined outside the lock, because each needs
// the mutex to finish.
TcpServer::~TcpServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
}

std::unique_ptr<TcpServer> echo_server() {
  return std::make_unique<TcpServer>([](int fd) {
    char buffer[16384];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (!send_all(fd, std::string(buffer, std::size_t(n)))) return;
    }
  });
}

std::unique_ptr<TcpServer> silent_server() {
  return std::make_unique<TcpServer>([](int fd) {
    char buffer[256];
    // Received bytes are thrown away, so the sender is not held up, yet it gets no answer.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
}

Relay::Relay(std::uint16_t target) : target_(target) {
  server_ = std::make_unique<TcpServer>([this](int client) {
    int upstream = connect_local(target_);
    if (upstream < 0) return;
    char buffer[16384];
    while (true) {
      if (frozen_) {
        // Holds both connections open and moves nothing until the relay is cut.
        pollfd waiting{client, 0, 0};
        ::poll(&waiting, 1, 20);
        // poll reports these states although no events were asked for, so a cut relay ends the
        // loop while waiting data goes unnoticed.
        if (waiting.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
        continue;
      }
      pollfd waiting[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      // The 20 ms limit brings an idle connection back to the check of frozen_.
      if (::poll(waiting, 2, 20) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up also sets revents; the recv below then returns 0 or an error and ends the
        // relay.
        if (waiting[i].revents == 0) continue;
        ssize_t n = ::recv(waiting[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(i == 0 ? upstream : client, std::string(buffer, std::size_t(n)))) {
          done = true;
        }
      }
      if (done) break;
    }
    ::close(upstream);
  });
}

Relay::~Relay() {
  // The serving threads use members of this object, so they must end before those are destroyed.
  cut();
}

std::uint16_t Relay::port() const {
  return server_ ? server_->port() : 0;
}

void Relay::cut() {
  // Destroying the server shuts its connections down and joins their threads. Afterwards port()
  // gives 0, and a second cut does nothing.
  server_.reset();
}

void Relay::freeze() {
  frozen_ = true;
}

int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, and becomes_refused reads it to learn why the connection failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a signal that would end the test program.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

std::string receive_exact(int fd, std::size_t size) {
  std::string out;
  char buffer[16384];
  while (out.size() < size) {
    // The limit leaves bytes beyond size in the socket for the next read. If the connection ends
    // early, the result is shorter than asked.
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, std::size_t(n));
  }
  return out;
}

bool becomes_refused(std::uint16_t port, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_local(port);
    // Only a refusal proves that nothing listens any more; after any other outcome the loop tries
    // again until the time is up.
    if (fd < 0 && errno == ECONNREFUSED) return true;
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Agent::Agent(const std::filesystem::path& folder, const std::vector<std::string>& keys,
             bool confirm) {
  socket_ = (folder / "agent.sock").string();
  // With -D the agent stays in the foreground, so the spawned process is the agent itself and its
  // pid can be signalled and waited for.
  std::vector<std::string> args = {"ssh-agent", "-D", "-a", socket_};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, "ssh-agent", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  pid_ = pid;
  if (pid_ <= 0) return;
  // The agent creates its socket some time after it starts: up to 200 waits of 10 ms, about 2
  // seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& key : keys) {
    // The paths stand in single quotes for the shell, so they must not contain one.
    std::string command = "SSH_AUTH_SOCK='" + socket_ + "' ssh-add -q " + (confirm ? "-c '" : "'") +
                          key + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // The agent has already been ended and waited for, so the destructor must not signal this
      // pid again.
      pid_ = -1;
      return;
    }
  }
}

Agent::~Agent() {
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tavolk::ssh::testing
