// The thread of one open tunnel. It owns the libssh session from the moment the tunnel is
// up, accepts local connections on the tunnel's port, opens one "direct-tcpip" channel per
// connection and copies bytes both ways, sends keep-alives, resets a local connection
// whose data the server stopped taking, notes what went wrong in the tunnel's report, and on
// the way out closes every forwarded connection, the port and the SSH connection.
//
// libssh sessions are not safe to share between threads, so everything touching the
// session happens on this one thread, in one poll loop over the SSH socket, the listener,
// the local sockets and a stop signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client_session.hpp"
#include "tavolk/core/result.hpp"
#include "tunnel_report.hpp"
#include "unique_fd.hpp"

namespace tavolk::ssh {

struct TunnelTarget {
  std::string host;  // the database host as the SSH server sees it
  std::uint16_t port = 0;
};

struct KeepAlive {
  std::chrono::milliseconds interval;
  int max_unanswered;
};

// How long data waiting for a forwarded channel may stand still: a server that answers
// keep-alives but never reopens a channel's window would otherwise hold the local client in
// its write for as long as the tunnel lives. Past it, the local connection is reset.
struct WriteStall {
  std::chrono::milliseconds limit;
};

class TunnelLoop {
 public:
  // Takes over a signed-in session and a listening, non-blocking socket; notes the trouble
  // it sees in `report`. Fails with a short English reason when the loop's own resources
  // cannot be made.
  static Expected<std::unique_ptr<TunnelLoop>, std::string> create(
      ClientSession session, UniqueFd listener, TunnelTarget target, KeepAlive keepalive,
      WriteStall stall, std::shared_ptr<SshTunnelReport> report);
  ~TunnelLoop();
  TunnelLoop(const TunnelLoop&) = delete;
  TunnelLoop& operator=(const TunnelLoop&) = delete;

  // Runs until stop() or until the SSH session ends; then closes everything. Call once, on
  // the tunnel's thread.
  void run();
  // Asks run() to finish; callable from any thread, also before run() started.
  void stop();

 private:
  struct Forward;
  enum class Progress { Waiting, Busy, Done };
  TunnelLoop(ClientSession session, UniqueFd listener, UniqueFd stop_signal, TunnelTarget target,
             KeepAlive keepalive, WriteStall stall, std::shared_ptr<SshTunnelReport> report);
  bool session_ended() const;
  // Closes every forwarded connection, the port and the SSH connection. Idempotent.
  void shut_down();
  void accept_connections();
  Progress advance(Forward& forward, std::chrono::steady_clock::time_point now);
  int read_channel(Forward& forward);
  void close_forward(Forward& forward);
  // Lets go of a connection that closed before the server answered its open.
  void orphan(Forward& forward);
  std::optional<std::chrono::steady_clock::time_point> oldest_waiting_open() const;
  // Tells the report about the oldest channel still waiting for the server to open it.
  void note_waiting_opens();

  ClientSession session_;
  UniqueFd listener_;
  UniqueFd stop_signal_;  // eventfd
  TunnelTarget target_;
  KeepAlive keepalive_;
  WriteStall stall_;
  std::shared_ptr<SshTunnelReport> report_;
  ssh_event event_ = nullptr;      // drives the session's socket when no channel asks for data
  ssh_counter_struct received_{};  // libssh counts the packets from the server here
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::vector<std::unique_ptr<Forward>> forwards_;
  std::vector<char> window_read_;  // the reads that ask for a whole window land here first
  std::optional<std::chrono::steady_clock::time_point> open_waiting_since_;  // as last reported
};

}  // namespace tavolk::ssh
