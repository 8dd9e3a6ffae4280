#include "socket_meter.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

namespace tavolk::postgres {

struct TlsCount {
  std::uint64_t read = 0;
  std::uint64_t allowed = UINT64_MAX;  // the count past which nothing more is read
  bool held_back = false;
};

namespace {

int meter_read(BIO* bio, char* out, int size) {
  auto* count = static_cast<TlsCount*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::uint64_t room = count->allowed > count->read ? count->allowed - count->read : 0;
  if (room == 0) {
    count->held_back = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  int asked = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), room));
  int got = BIO_read(BIO_next(bio), out, asked);
  if (got > 0) count->read += static_cast<std::uint64_t>(got);
  BIO_copy_next_retry(bio);
  return got;
}

int meter_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  int written = BIO_write(BIO_next(bio), data, size);
  BIO_copy_next_retry(bio);
  return written;
}

long meter_ctrl(BIO* bio, int command, long number, void* pointer) {
  BIO* next = BIO_next(bio);
  return next == nullptr ? 0 : BIO_ctrl(next, command, number, pointer);
}

int meter_create(BIO* bio) {
  BIO_set_data(bio, new TlsCount);
  BIO_set_init(bio, 1);
  return 1;
}

int meter_destroy(BIO* bio) {
  delete static_cast<TlsCount*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

int meter_type() {
  static const int type = BIO_get_new_index() | BIO_TYPE_FILTER;
  return type;
}

BIO_METHOD* meter_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(meter_type(), "tavolk read meter");
    BIO_meth_set_read(made, meter_read);
    BIO_meth_set_write(made, meter_write);
    BIO_meth_set_ctrl(made, meter_ctrl);
    BIO_meth_set_create(made, meter_create);
    BIO_meth_set_destroy(made, meter_destroy);
    return made;
  }();
  return method;
}

SSL* ssl_of(PGconn* conn) {
  return conn == nullptr ? nullptr : static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
}

TlsCount* tls_count_of(PGconn* conn) {
  SSL* ssl = ssl_of(conn);
  if (ssl == nullptr) return nullptr;
  BIO* read = SSL_get_rbio(ssl);
  if (read == nullptr || BIO_method_type(read) != meter_type()) return nullptr;
  return static_cast<TlsCount*>(BIO_get_data(read));
}

std::optional<std::uint64_t> tcp_bytes_received(int socket) {
  if (socket < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // Kernels before 4.1 give a shorter record without the count.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received))
    return std::nullopt;
  return info.tcpi_bytes_received;
}

}  // namespace

void install_tls_read_meter(PGconn* conn) {
  SSL* ssl = ssl_of(conn);
  if (ssl == nullptr) return;
  BIO* socket = SSL_get_rbio(ssl);
  BIO* filter = BIO_new(meter_method());
  if (socket == nullptr || filter == nullptr) {
    BIO_free(filter);
    return;
  }
  // libpq's socket BIO is both the read and the write BIO, with one reference for each. The
  // chain below the filter takes a reference of its own, and setting the filter as the read
  // BIO gives back the read side's.
  BIO_up_ref(socket);
  BIO_push(filter, socket);
  SSL_set0_rbio(ssl, filter);
}

ReadMeter::ReadMeter(PGconn* conn, std::uint64_t limit)
    : tls_(tls_count_of(conn)), socket_(PQsocket(conn)), limit_(limit) {
  mark();
}

ReadMeter::~ReadMeter() {
  if (tls_ != nullptr) {
    tls_->allowed = UINT64_MAX;
    tls_->held_back = false;
  }
}

std::optional<std::uint64_t> ReadMeter::now() const {
  if (tls_ != nullptr) return tls_->read;
  return tcp_bytes_received(socket_);
}

void ReadMeter::mark() {
  mark_ = now();
  if (tls_ != nullptr) {
    tls_->held_back = false;
    // One byte past the limit, so that being over it shows.
    tls_->allowed = *mark_ + limit_ + 1;
  }
}

std::uint64_t ReadMeter::since_mark() const {
  std::optional<std::uint64_t> current = now();
  if (!mark_ || !current || *current < *mark_) return 0;
  return *current - *mark_;
}

void ReadMeter::detach() {
  tls_ = nullptr;
  socket_ = -1;
  mark_.reset();
}

bool ReadMeter::over() const {
  return (tls_ != nullptr && tls_->held_back) || since_mark() > limit_;
}

Readiness wait_readable(PGconn* conn, int wake_fd,
                        std::optional<std::chrono::steady_clock::time_point> until) {
  SSL* ssl = ssl_of(conn);
  if (ssl != nullptr && SSL_pending(ssl) > 0) return Readiness::Readable;
  int socket = PQsocket(conn);
  if (socket < 0) return Readiness::Failed;
  for (;;) {
    int timeout = -1;
    if (until) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Readiness::TimedOut;
      timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd ready[2] = {{socket, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int result = ::poll(ready, wake_fd >= 0 ? 2 : 1, timeout);
    if (result < 0) {
      if (errno == EINTR) continue;
      return Readiness::Failed;
    }
    if (result == 0) continue;  // the deadline is checked above
    if (ready[0].revents != 0) return Readiness::Readable;
    if (wake_fd >= 0 && ready[1].revents != 0) return Readiness::Woken;
  }
}

}  // namespace tavolk::postgres
