#include "transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include "text.hpp"

namespace tavolk::redis {
namespace {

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

  // The socket stays blocking for the reader; each send here is non-blocking, so that the
  // wait between sends is one poll against the request's deadline.
  void write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) override {
    while (!bytes.empty()) {
      ssize_t n =
          ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        pollfd wait{socket_.native_handle(), POLLOUT, 0};
        int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw failure_from_errno(EAGAIN);
        if (ready < 0) throw failure_from_errno(errno);
        continue;
      }
      throw failure_from_errno(n < 0 ? errno : EPIPE);
    }
  }

  void shutdown() override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }
  int descriptor() const override {
    return const_cast<asio::ip::tcp::socket&>(socket_).native_handle();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

// TLS on core's memory-BIO session over the TCP transport. The reader thread and the
// writers share one TLS session, so every call into it happens under `session_mutex_`;
// socket reads happen outside it (a read may block for as long as the server is quiet).
// Records are made and sent under `send_mutex_` (always taken before the session's), so
// they go out in the order they were made.
class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<Transport> tcp, tls::MemoryTlsSession session,
               std::chrono::milliseconds write_limit)
      : tcp_(std::move(tcp)), session_(std::move(session)), write_limit_(write_limit) {}

  std::size_t read_some(char* data, std::size_t size) override {
    std::span<std::byte> out(reinterpret_cast<std::byte*>(data), size);
    for (;;) {
      std::size_t n = 0;
      bool closed = false;
      {
        // Records the session makes while reading (a key update's answer) must leave before
        // any a writer makes afterwards, so the send lock is taken first, as writers do.
        std::lock_guard send(send_mutex_);
        std::vector<std::byte> pending;
        {
          std::lock_guard lock(session_mutex_);
          auto read = session_.read(out);
          if (!read)
            throw TransportFailure{TransportFailure::Kind::Io, "TLS: " + read.error().text};
          n = *read;
          closed = session_.peer_closed();
          pending = session_.take_output();
        }
        if (!pending.empty())
          tcp_->write_all(
              std::string_view(reinterpret_cast<const char*>(pending.data()), pending.size()),
              std::chrono::steady_clock::now() + write_limit_);
      }
      if (n > 0) return n;
      if (closed)
        throw TransportFailure{TransportFailure::Kind::Dropped, "the server closed the connection"};
      char raw[16384];
      std::size_t got = tcp_->read_some(raw, sizeof raw);
      std::lock_guard lock(session_mutex_);
      session_.put_input(std::span(reinterpret_cast<const std::byte*>(raw), got));
    }
  }

  void write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard send(send_mutex_);
    std::vector<std::byte> records;
    {
      std::lock_guard lock(session_mutex_);
      auto written =
          session_.write(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
      if (!written)
        throw TransportFailure{TransportFailure::Kind::Io, "TLS: " + written.error().text};
      records = session_.take_output();
    }
    tcp_->write_all(std::string_view(reinterpret_cast<const char*>(records.data()), records.size()),
                    deadline);
  }

  void shutdown() override { tcp_->shutdown(); }
  int descriptor() const override { return tcp_->descriptor(); }

 private:
  std::unique_ptr<Transport> tcp_;
  std::mutex session_mutex_;
  std::mutex send_mutex_;
  tls::MemoryTlsSession session_;
  std::chrono::milliseconds write_limit_;
};

}  // namespace

std::unique_ptr<Transport> start_tls(std::unique_ptr<Transport> tcp,
                                     const tls::ClientContext& trust,
                                     const std::string& server_name,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds limit,
                                     std::chrono::milliseconds write_limit) {
  auto session = tls::MemoryTlsSession::start(trust, server_name);
  if (!session) throw TransportFailure{TransportFailure::Kind::Io, "TLS: " + session.error().text};
  for (;;) {
    auto done = session->handshake();
    auto output = session->take_output();
    if (!output.empty())
      tcp->write_all(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()),
                     deadline);
    if (!done) {
      auto error = std::move(done).error();
      throw TransportFailure{TransportFailure::Kind::Io,
                             error.kind == tls::TlsError::Kind::Certificate
                                 ? "the server's TLS certificate was not accepted: " + error.text
                                 : "TLS handshake failed: " + error.text};
    }
    if (*done) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{tcp->descriptor(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
      throw TransportFailure{TransportFailure::Kind::Timeout,
                             "the TLS handshake did not finish within " + limit_text(limit)};
    char raw[16384];
    std::size_t got = tcp->read_some(raw, sizeof raw);
    session->put_input(std::span(reinterpret_cast<const std::byte*>(raw), got));
  }
  return std::make_unique<TlsTransport>(std::move(tcp), std::move(*session), write_limit);
}

std::unique_ptr<Transport> connect_tcp(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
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
                           "could not connect to " + where + " within " + limit_text(limit)};
  }
  if (result)
    throw TransportFailure{result == asio::error::connection_refused
                               ? TransportFailure::Kind::Dropped
                               : TransportFailure::Kind::Io,
                           "could not connect to " + where + ": " + result.message()};
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.non_blocking(false, ec);
  return transport;
}

}  // namespace tavolk::redis
