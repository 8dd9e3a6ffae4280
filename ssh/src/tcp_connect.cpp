/*
 * Makes a connected socket from a host and port against one fixed deadline. A detached thread does
 * the lookup and publishes its result under a mutex, while the caller waits on the condition
 * variable. The caller then walks the addresses, starting a non-blocking connect on each and
 * polling for its outcome. Time spent on the lookup or an early address is taken from the later
 * ones.
 */
#include "tcp_connect.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "step_limit.hpp"
#include "tavolk/core/error.hpp"

namespace tavolk::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that may outlive a
// caller who gave up; the shared state is freed by whichever of the two lets go last.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  int status = 0;
  int system_error = 0;
  addrinfo* addresses = nullptr;

  ~Resolution() {
    if (addresses != nullptr) ::freeaddrinfo(addresses);
  }
};

std::string resolver_text(int status, int system_error) {
  // With EAI_SYSTEM the real reason is in errno, which the lookup thread saved.
  if (status == EAI_SYSTEM) return IoError::from_errno(system_error).to_string();
  return std::string("failed to look up address information: ") + ::gai_strerror(status);
}

}  // namespace

Expected<UniqueFd, TcpConnectFailure> tcp_connect(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  auto resolution = std::make_shared<Resolution>();
  try {
    // The captures are copies because the thread may still run after the caller's `host` is gone.
    std::thread([resolution, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      // errno belongs to this thread and later calls may change it, so it is saved at once.
      int system_error = errno;
      std::lock_guard lock(resolution->mutex);
      resolution->status = status;
      resolution->system_error = system_error;
      resolution->addresses = status == 0 ? found : nullptr;
      resolution->done = true;
      resolution->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return fail(TcpConnectFailure{false, error.what()});
  }

  {
    std::unique_lock lock(resolution->mutex);
    // The predicate covers spurious wakeups and a lookup that finished before the wait began.
    if (!resolution->done_signal.wait_until(lock, deadline, [&] { return resolution->done; })) {
      return fail(TcpConnectFailure{true, {}});
    }
    if (resolution->status != 0) {
      return fail(
          TcpConnectFailure{false, resolver_text(resolution->status, resolution->system_error)});
    }
  }

  std::string last_error = "could not resolve to any address";
  // Read without the lock: once `done` is set the thread writes nothing more here.
  for (addrinfo* address = resolution->addresses; address != nullptr; address = address->ai_next) {
    UniqueFd fd(::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address->ai_protocol));
    if (!fd) {
      last_error = IoError::from_errno(errno).to_string();
      continue;
    }
    int status = ::connect(fd.get(), address->ai_addr, address->ai_addrlen);
    if (status == 0) return fd;
    if (errno != EINPROGRESS) {
      last_error = IoError::from_errno(errno).to_string();
      continue;
    }
    pollfd waiting{fd.get(), POLLOUT, 0};
    while (true) {
      // The time left is recomputed after an interrupted wait. With a 10 s limit, a 3 s lookup and
      // a refusal after 2 s leave the next address 5 s; a silent address uses up the rest.
      int ready = ::poll(&waiting, 1, milliseconds_left(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return fail(TcpConnectFailure{true, {}});
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writability also reports a failed connect; SO_ERROR tells the two apart.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return fd;
    last_error = IoError::from_errno(error).to_string();
  }
  return fail(TcpConnectFailure{false, std::move(last_error)});
}

}  // namespace tavolk::ssh
