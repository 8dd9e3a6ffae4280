// A TCP listener on 127.0.0.1 for the fake servers: it accepts on a thread of its own and
// serves each connection on a thread of its own, until it is destroyed.
//
// Thread safety: port(), connections() and stopping() may be called from any thread; the
// handler runs on the connection threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavolk::testing {

class LoopbackListener {
 public:
  // Gets the connection's descriptor and its number (0 for the first accepted). The
  // descriptor is the listener's: the handler may shut it down but never closes it, so that a
  // shutdown from the destructor never lands on a number the system has handed out again.
  using Handler = std::function<void(int fd, int number)>;

  // Listens on a free port; throws std::runtime_error when it cannot.
  explicit LoopbackListener(Handler handler);
  // Stops accepting, shuts every connection down and waits for their handlers to return.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }
  // True once destruction has begun: a handler's loop ends then.
  bool stopping() const { return stopping_.load(); }

 private:
  void accept_loop();

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that refuses every connection: bound but never listening, and held until
// destroyed, so that no server started meanwhile (a test's own, another run's on the same
// machine) is given it, as one whose listener closed could be.
class RefusingPort {
 public:
  // Throws std::runtime_error when it cannot bind.
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tavolk::testing
