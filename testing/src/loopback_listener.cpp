/*
 * Accepts TCP connections on a free loopback port and runs the handler for each on its own thread.
 * Descriptors stay open until the destructor has joined the threads; after a handler returns, its
 * socket is only shut down.
 */
#include "tavolk/testing/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tavolk::testing {

namespace {

// A TCP socket bound to a free port of 127.0.0.1, listening when `backlog` is not 0, and its
// port; throws std::runtime_error when it cannot.
int bound_loopback_socket(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays zero, so the system picks a free one, and getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog != 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind/listen failed: " + reason);
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

LoopbackListener::LoopbackListener(Handler handler) : handler_(std::move(handler)) {
  listener_ = bound_loopback_socket(16, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RefusingPort::RefusingPort() {
  // Bound but not listening: connections are refused, and no other socket can take the port
  // meanwhile.
  socket_ = bound_loopback_socket(0, port_);
}

RefusingPort::~RefusingPort() {
  ::close(socket_);
}

LoopbackListener::~LoopbackListener() {
  // Set before the shutdown wakes accept4; otherwise the loop would take the error as passing and
  // try again.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // No lock is needed once the acceptor has ended. Closing comes after the joins, so no handler
  // can meet a reused descriptor number.
  for (auto& thread : threads_) thread.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listener_);
}

void LoopbackListener::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int number = accepted_++;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] {
      handler_(fd, number);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace tavolk::testing
