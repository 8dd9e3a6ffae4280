/*
 * Answers Redis protocol (RESP) commands with whatever a test's script returns. The resp functions
 * build reply frames as strings, which can be nested by passing finished frames to an aggregate.
 * For each connection serve reads a command through Input, records it with the connection's
 * number, runs the script and writes the reply. The record is shared by the connection threads and
 * guarded by a mutex.
 */
#include "tavolk/testing/fake_resp_server.hpp"

#include <sys/socket.h>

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
// The length counts bytes, so the content may hold line ends: "a\r\nb" goes out with $4.
std::string bulk(const std::string& bytes) {
  return "$" + std::to_string(bytes.size()) + "\r\n" + bytes + "\r\n";
}
// Distinct from bulk(""), which is $0 followed by an empty line.
std::string null_bulk() {
  return "$-1\r\n";
}
namespace {
// The count is passed separately because a map counts pairs, not frames.
std::string aggregate(char type, std::size_t count, const std::vector<std::string>& frames) {
  std::string out = type + std::to_string(count) + "\r\n";
  for (const auto& frame : frames) out += frame;
  return out;
}
}  // namespace
std::string array(const std::vector<std::string>& frames) {
  return aggregate('*', frames.size(), frames);
}
// Keys and values alternate in the list, so four frames are announced as %2.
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

  // Takes line ends as plain data, which bulk strings need. On false, out is only partly filled.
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

// Accepts only arrays of bulk strings: "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" gives GET and k. Anything
// else returns false, which ends the connection.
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

FakeRespServer::FakeRespServer(Script script)
    : script_(std::move(script)), listener_([this](int fd, int number) { serve(fd, number); }) {}

FakeRespServer::~FakeRespServer() = default;

void FakeRespServer::serve(int fd, int number) {
  Input in(fd);
  std::vector<std::string> command;
  while (!listener_.stopping() && read_command(in, command)) {
    {
      // Recorded before the script runs, so a test that has seen the reply also finds the command.
      // The lock is released first, so a script may call commands() or block without holding up
      // other connections.
      std::lock_guard lock(mutex_);
      commands_.emplace_back(number, command);
    }
    std::optional<std::string> reply = script_(command, number);
    // A script returns no reply to hang up on the client.
    if (!reply || !write_all(fd, *reply)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ++ended_;
}

std::vector<std::pair<int, std::vector<std::string>>> FakeRespServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// The match is exact, including case, and the result drops the connection numbers.
std::vector<std::vector<std::string>> FakeRespServer::commands_named(
    const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  for (const auto& [connection, command] : commands_)
    if (!command.empty() && command[0] == name) out.push_back(command);
  return out;
}

}  // namespace tavolk::testing
