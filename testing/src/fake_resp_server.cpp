#include "tavolk/testing/fake_resp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavolk::testing {

namespace resp {
std::string simple(const std::string& text) {
  return "+" + text + "\r\n";
}
std::string error(const std::string& text) {
  return "-" + text + "\r\n";
}
std::string integer(std::int64_t value) {
  return ":" + std::to_string(value) + "\r\n";
}
std::string bulk(const std::string& bytes) {
  return "$" + std::to_string(bytes.size()) + "\r\n" + bytes + "\r\n";
}
std::string null_bulk() {
  return "$-1\r\n";
}
namespace {
std::string aggregate(char type, std::size_t count, const std::vector<std::string>& frames) {
  std::string out = type + std::to_string(count) + "\r\n";
  for (const auto& frame : frames) out += frame;
  return out;
}
}  // namespace
std::string array(const std::vector<std::string>& frames) {
  return aggregate('*', frames.size(), frames);
}
std::string map(const std::vector<std::string>& frames) {
  return aggregate('%', frames.size() / 2, frames);
}
std::string set(const std::vector<std::string>& frames) {
  return aggregate('~', frames.size(), frames);
}
std::string push(const std::vector<std::string>& frames) {
  return aggregate('>', frames.size(), frames);
}
std::string texts(const std::vector<std::string>& texts) {
  std::vector<std::string> frames;
  for (const auto& text : texts) frames.push_back(bulk(text));
  return array(frames);
}
}  // namespace resp

namespace {

// Reads bytes from a socket with a small buffer; false at the end of the stream.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}

  bool line(std::string& out) {
    out.clear();
    for (;;) {
      char c;
      if (!byte(c)) return false;
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out += c;
    }
  }

  bool exact(std::string& out, std::size_t size) {
    out.resize(size);
    for (std::size_t i = 0; i < size; ++i)
      if (!byte(out[i])) return false;
    return true;
  }

 private:
  bool byte(char& c) {
    if (begin_ == end_) {
      ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return false;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    c = buffer_[begin_++];
    return true;
  }

  int fd_;
  char buffer_[16384];
  std::size_t begin_ = 0, end_ = 0;
};

bool read_command(Input& in, std::vector<std::string>& command) {
  command.clear();
  std::string line;
  if (!in.line(line)) return false;
  if (line.empty() || line[0] != '*') return false;
  long count = std::stol(line.substr(1));
  for (long i = 0; i < count; ++i) {
    if (!in.line(line) || line.empty() || line[0] != '$') return false;
    std::string arg, crlf;
    if (!in.exact(arg, static_cast<std::size_t>(std::stol(line.substr(1))))) return false;
    if (!in.exact(crlf, 2)) return false;
    command.push_back(std::move(arg));
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeRespServer::FakeRespServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0)
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRespServer::~FakeRespServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listener_);
}

void FakeRespServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int number = accepted_++;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeRespServer::serve(int fd, int number) {
  Input in(fd);
  std::vector<std::string> command;
  while (!stopping_ && read_command(in, command)) {
    {
      std::lock_guard lock(mutex_);
      commands_.emplace_back(number, command);
    }
    std::optional<std::string> reply = script_(command, number);
    if (!reply || !write_all(fd, *reply)) break;
  }
  // The descriptor stays open until the server ends, so that a shutdown from the destructor
  // never lands on a number the system has handed out again.
  ::shutdown(fd, SHUT_RDWR);
  ++ended_;
}

std::vector<std::pair<int, std::vector<std::string>>> FakeRespServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::vector<std::string>> FakeRespServer::commands_named(
    const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  for (const auto& [connection, command] : commands_)
    if (!command.empty() && command[0] == name) out.push_back(command);
  return out;
}

}  // namespace tavolk::testing
