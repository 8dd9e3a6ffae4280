#include "socket_meter.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tavolk::postgres {

std::optional<std::uint64_t> socket_bytes_received(int socket) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // Kernels before 4.1 give a shorter record without the count.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received))
    return std::nullopt;
  return info.tcpi_bytes_received;
}

bool wait_readable(int socket) {
  for (;;) {
    pollfd ready{socket, POLLIN, 0};
    int result = ::poll(&ready, 1, -1);
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) return false;
  }
}

}  // namespace tavolk::postgres
