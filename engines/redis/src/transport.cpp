#include "transport.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>

namespace tavolk::redis {
namespace {

std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " milliseconds";
}

TransportFailure failure_from_errno(int code) {
  switch (code) {
    case EAGAIN: return {TransportFailure::Kind::Timeout, "timed out writing to the server"};
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ECONNREFUSED: return {TransportFailure::Kind::Dropped, std::strerror(code)};
    default: return {TransportFailure::Kind::Io, std::strerror(code)};
  }
}

// A TCP socket used with plain blocking calls: one thread reads while another writes, which
// the socket allows; the io_context only serves the connect with its time limit.
class TcpTransport final : public Transport {
 public:
  asio::io_context& io() { return io_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  std::size_t read_some(char* data, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0)
        throw TransportFailure{TransportFailure::Kind::Dropped, "the server closed the connection"};
      if (errno == EINTR) continue;
      throw failure_from_errno(errno);
    }
  }

  void write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      throw failure_from_errno(n < 0 ? errno : EPIPE);
    }
  }

  void shutdown() override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

}  // namespace

std::unique_ptr<Transport> connect_tcp(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds write_limit) {
  auto transport = std::make_unique<TcpTransport>();
  auto& io = transport->io();
  auto& socket = transport->socket();
  std::string where = host + ":" + std::to_string(port);

  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec)
    throw TransportFailure{TransportFailure::Kind::Io,
                           "could not resolve " + host + ": " + ec.message()};

  bool done = false;
  asio::error_code result;
  asio::async_connect(socket, endpoints, [&](const asio::error_code& e, const auto&) {
    done = true;
    result = e;
  });
  io.run_for(limit);
  if (!done) {
    socket.close(ec);
    io.restart();
    io.run();
    throw TransportFailure{TransportFailure::Kind::Timeout,
                           "could not connect to " + where + " within " + seconds_text(limit)};
  }
  if (result)
    throw TransportFailure{result == asio::error::connection_refused
                               ? TransportFailure::Kind::Dropped
                               : TransportFailure::Kind::Io,
                           "could not connect to " + where + ": " + result.message()};
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.non_blocking(false, ec);
  // A write that the server does not take within the reply limit counts as a time-out.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(write_limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((write_limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return transport;
}

}  // namespace tavolk::redis
