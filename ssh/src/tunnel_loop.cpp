#include "tunnel_loop.hpp"

#include <arpa/inet.h>
// ssh_send_keepalive is declared with the server API but serves clients as well.
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "step_limit.hpp"

namespace tavolk::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// One buffer per direction per connection: small database requests and replies pass in
// one step, bulk data flows in steps of this size. It is the largest packet's payload, so a
// packet that arrives whole leaves in one write to the local socket: in steps of 8 KiB the
// writes alone cost a fifth of the tunnel's time in a bulk transfer.
constexpr std::size_t kCopyBuffer = 32768;
// One connection moves at most this many buffers (128 KiB) per turn, so a bulk transfer
// cannot keep the loop from the other connections' small requests.
constexpr int kBuffersPerTurn = 4;
// The data the server may send on a channel ahead of what the tunnel has read: OpenSSH's
// channel window. libssh 0.10 keeps a channel's window between 640,000 and 1,280,000 bytes
// and has no setting for it, which lets the server run dry whenever the tunnel's thread is
// kept from reading for a couple of milliseconds; see read_channel.
constexpr std::uint32_t kChannelWindow = 2u << 20;
// The most reads of the SSH socket (4 KiB each, libssh's size) between two waits: two
// packets of the largest size, so a bulk transfer gets whole packets without keeping the loop
// from the other sockets for long.
constexpr int kSshReadsPerTurn = 16;
// A failing accept (out of descriptors, say) is retried after this pause instead of at
// once, so the loop does not spin on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{100};

void set_no_delay(int fd) {
  int on = 1;
  // Small request and reply packets of the database protocols must not be held back;
  // a failure only costs latency.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

struct TunnelLoop::Forward {
  UniqueFd local;
  ssh_channel channel = nullptr;
  bool open = false;  // the server confirmed the channel
  Clock::time_point accepted_at = Clock::now();
  std::string originator_address;
  int originator_port = 0;

  std::vector<char> up = std::vector<char>(kCopyBuffer);  // local -> channel
  std::size_t up_begin = 0, up_end = 0;
  std::vector<char> down = std::vector<char>(kCopyBuffer);  // channel -> local
  std::size_t down_begin = 0, down_end = 0;
  // Bytes read from the channel since a read last asked for the whole window; the first read
  // asks for it.
  std::uint64_t read_since_window = kChannelWindow;

  // When the data waiting in `up` last moved into the channel (or arrived there).
  Clock::time_point up_since{};
  bool reset = false;  // the local connection is reset rather than closed
  // The local connection closed while the server had not answered the open: the forward
  // keeps only the channel, to close it should the server ever open it.
  bool orphan = false;

  bool local_eof = false;     // the local side will send nothing more
  bool eof_sent = false;      // ... and the channel was told so
  bool channel_eof = false;   // the channel will send nothing more
  bool local_closed = false;  // ... and the local side's writing half was shut down
};

Expected<std::unique_ptr<TunnelLoop>, std::string> TunnelLoop::create(
    ClientSession session, UniqueFd listener, TunnelTarget target, KeepAlive keepalive,
    WriteStall stall, std::shared_ptr<SshTunnelReport> report) {
  UniqueFd stop_signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_signal) return fail(std::string("could not create the tunnel's stop signal"));
  std::unique_ptr<TunnelLoop> loop(new TunnelLoop(std::move(session), std::move(listener),
                                                  std::move(stop_signal), std::move(target),
                                                  keepalive, stall, std::move(report)));
  loop->event_ = ssh_event_new();
  if (loop->event_ == nullptr ||
      ssh_event_add_session(loop->event_, loop->session_.get()) != SSH_OK) {
    return fail(std::string("could not watch the SSH connection"));
  }
  ssh_set_counters(loop->session_.get(), nullptr, &loop->received_);
  return loop;
}

TunnelLoop::TunnelLoop(ClientSession session, UniqueFd listener, UniqueFd stop_signal,
                       TunnelTarget target, KeepAlive keepalive, WriteStall stall,
                       std::shared_ptr<SshTunnelReport> report)
    : session_(std::move(session)),
      listener_(std::move(listener)),
      stop_signal_(std::move(stop_signal)),
      target_(std::move(target)),
      keepalive_(keepalive),
      stall_(stall),
      report_(std::move(report)) {}

TunnelLoop::~TunnelLoop() {
  shut_down();
}

void TunnelLoop::shut_down() {
  for (auto& forward : forwards_) close_forward(*forward);
  forwards_.clear();
  listener_.reset();
  ssh_session session = session_.get();
  if (session == nullptr) return;
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  ssh_set_counters(session, nullptr, nullptr);
  session_.close();
}

void TunnelLoop::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_signal_.get(), &one, sizeof one);
}

bool TunnelLoop::session_ended() const {
  ssh_session session = session_.get();
  return !ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

void TunnelLoop::close_forward(Forward& forward) {
  if (forward.channel != nullptr) {
    // Freeing an open channel sends its close request; libssh keeps the channel's record
    // until the server has closed its side too.
    ssh_channel_free(forward.channel);
    forward.channel = nullptr;
  }
  if (forward.reset && forward.local) {
    // A reset, not an end of data: the client must not take what it sent as delivered.
    linger now{1, 0};
    (void)::setsockopt(forward.local.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  forward.local.reset();
}

void TunnelLoop::accept_connections() {
  while (true) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        accept_paused_until_ = Clock::now() + kAcceptPause;
      return;
    }
    auto forward = std::make_unique<Forward>();
    forward->local.reset(fd);
    set_no_delay(fd);
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
      forward->originator_port = ntohs(address->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
      forward->originator_port = ntohs(address->sin6_port);
    }
    forward->originator_address = text[0] != '\0' ? text : "127.0.0.1";
    forward->channel = ssh_channel_new(session_.get());
    if (forward->channel == nullptr) continue;  // the local connection is closed
    forwards_.push_back(std::move(forward));
  }
}

// Reads what the channel holds into f.down without waiting: a count of bytes, 0 when nothing
// has come, SSH_EOF at its end, or SSH_ERROR.
//
// A read that asks for more than the channel's window and what it holds buffered makes
// libssh raise the window to the count asked for (it sends the server the difference). So
// once a transfer has used an eighth of kChannelWindow since its last such read, one read
// asks for the whole window: the server's allowance stays between 1.75 and 2 MiB, as with
// OpenSSH, at the cost of one window message per 256 KiB. Such a read may return up to that
// many bytes, so it goes through a buffer of the loop's of that size.
int TunnelLoop::read_channel(Forward& f) {
  if (f.read_since_window < kChannelWindow / 8) {
    // f.down may have grown to a window read's size: a turn's share is counted in buffers.
    int n = ssh_channel_read_nonblocking(f.channel, f.down.data(), std::uint32_t(kCopyBuffer), 0);
    if (n > 0) f.read_since_window += std::uint64_t(n);
    return n;
  }
  window_read_.resize(kChannelWindow);
  int n = ssh_channel_read_timeout(f.channel, window_read_.data(), kChannelWindow, 0, 0);
  f.read_since_window = 0;
  if (n == 0 && ssh_channel_is_eof(f.channel)) return SSH_EOF;
  if (n <= 0) return n;
  f.read_since_window = std::uint64_t(n);
  if (f.down.size() < std::size_t(n)) f.down.resize(std::size_t(n));
  std::memcpy(f.down.data(), window_read_.data(), std::size_t(n));
  return n;
}

// Moves what can move without waiting, up to a turn's share. Done when both directions
// ended, a read or write failed, or the channel could not be opened; Busy when the turn's
// share ran out with more to move.
TunnelLoop::Progress TunnelLoop::advance(Forward& f, Clock::time_point now) {
  if (!f.open) {
    int status = ssh_channel_open_forward(f.channel, target_.host.c_str(), target_.port,
                                          f.originator_address.c_str(), f.originator_port);
    if (status == SSH_AGAIN) return Progress::Waiting;
    if (status != SSH_OK) {
      report_->note("the SSH server could not open a connection to " + report_->target() + " (" +
                    session_error_text(session_.get()) + ")");
      return Progress::Done;
    }
    f.open = true;
    if (f.orphan) return Progress::Done;  // closed at once: no one is left to use it
  }
  bool moved = true;
  for (int turn = 0; moved; ++turn) {
    if (turn == kBuffersPerTurn) return Progress::Busy;
    moved = false;
    if (f.up_begin < f.up_end) {
      int n = ssh_channel_write(f.channel, f.up.data() + f.up_begin,
                                std::uint32_t(f.up_end - f.up_begin));
      if (n < 0) {
        // The channel takes no more data (the server closed it): what the local side still
        // sends has nowhere to go, but the server's last bytes are still delivered.
        report_->note("the SSH server closed a forwarded connection while data was being sent");
        f.up_begin = f.up_end = 0;
        f.local_eof = f.eof_sent = true;
      } else if (n > 0) {
        f.up_begin += std::size_t(n);
        if (f.up_begin == f.up_end) f.up_begin = f.up_end = 0;
        f.up_since = now;
        moved = true;
      } else if (now - f.up_since >= stall_.limit) {
        report_->note("the SSH server took no data on a forwarded connection for " +
                      limit_text(stall_.limit) + ", so the tunnel reset it");
        f.reset = true;
        return Progress::Done;
      }
    }
    if (f.up_begin == f.up_end && f.local_eof && !f.eof_sent) {
      (void)ssh_channel_send_eof(f.channel);
      f.eof_sent = true;
    }
    if (f.down_begin == f.down_end && !f.channel_eof) {
      int n = read_channel(f);
      if (n == SSH_EOF) {
        // After the local side's own end this is the usual close; before it, the database
        // or the SSH server ended the connection.
        if (!f.local_eof) report_->note("the SSH server closed a forwarded connection");
        f.channel_eof = true;
      } else if (n < 0) {
        report_->note("a forwarded connection failed (" + session_error_text(session_.get()) + ")");
        return Progress::Done;
      } else if (n > 0) {
        f.down_begin = 0;
        f.down_end = std::size_t(n);
        moved = true;
      }
    }
    if (f.down_begin < f.down_end) {
      ssize_t n = ::send(f.local.get(), f.down.data() + f.down_begin, f.down_end - f.down_begin,
                         MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Progress::Done;
      } else {
        f.down_begin += std::size_t(n);
        if (f.down_begin == f.down_end) f.down_begin = f.down_end = 0;
        moved = n > 0 || moved;
      }
    }
    if (f.down_begin == f.down_end && f.channel_eof && !f.local_closed) {
      ::shutdown(f.local.get(), SHUT_WR);
      f.local_closed = true;
    }
  }
  return f.eof_sent && f.local_closed ? Progress::Done : Progress::Waiting;
}

// A server that answers keep-alives but never the opens would otherwise keep every
// connection that asked, its buffers and its descriptor, for as long as the tunnel lasts.
void TunnelLoop::orphan(Forward& f) {
  f.orphan = true;
  f.local.reset();
  f.up = {};
  f.down = {};
  f.up_begin = f.up_end = f.down_begin = f.down_end = 0;
  // In one step, so that the report never shows the request as both waiting and given up.
  open_waiting_since_ = oldest_waiting_open();
  report_->note("a request to open a connection to " + report_->target() +
                    " had no answer from the SSH server when the connection that made it closed",
                open_waiting_since_);
}

std::optional<std::chrono::steady_clock::time_point> TunnelLoop::oldest_waiting_open() const {
  std::optional<Clock::time_point> oldest;
  for (const auto& forward : forwards_) {
    if (!forward->open && !forward->orphan && (!oldest || forward->accepted_at < *oldest))
      oldest = forward->accepted_at;
  }
  return oldest;
}

void TunnelLoop::note_waiting_opens() {
  std::optional<Clock::time_point> oldest = oldest_waiting_open();
  if (oldest == open_waiting_since_) return;
  open_waiting_since_ = oldest;
  report_->set_open_waiting_since(oldest);
}

void TunnelLoop::run() {
  ssh_session session = session_.get();
  ssh_set_blocking(session, 0);
  std::uint64_t packets_seen = received_.in_packets;
  int unanswered = 0;
  Clock::time_point keepalive_due = Clock::now() + keepalive_.interval;

  std::vector<pollfd> waiting;
  std::vector<Forward*> waiting_forwards;
  while (true) {
    bool busy = false;
    Clock::time_point turn_start = Clock::now();
    forwards_.erase(std::remove_if(forwards_.begin(), forwards_.end(),
                                   [&](std::unique_ptr<Forward>& forward) {
                                     Progress progress = advance(*forward, turn_start);
                                     busy = busy || progress == Progress::Busy;
                                     if (progress != Progress::Done) return false;
                                     close_forward(*forward);
                                     return true;
                                   }),
                    forwards_.end());
    note_waiting_opens();
    if (session_ended()) {
      report_->note("the SSH connection ended (" + session_error_text(session) + ")");
      break;
    }

    Clock::time_point now = Clock::now();
    if (received_.in_packets != packets_seen) {
      // Anything from the server counts as an answer.
      packets_seen = received_.in_packets;
      unanswered = 0;
      keepalive_due = now + keepalive_.interval;
    }
    if (now >= keepalive_due) {
      if (unanswered >= keepalive_.max_unanswered) {  // the server is gone
        report_->note(
            "the SSH server stopped answering keep-alives, so the tunnel closed the "
            "SSH connection");
        break;
      }
      // A second call sends the request when the first only collected the answer to the
      // previous one; while that one is unanswered, neither sends.
      ssh_send_keepalive(session);
      ssh_send_keepalive(session);
      ++unanswered;
      keepalive_due = now + keepalive_.interval;
      continue;
    }

    waiting.clear();
    waiting_forwards.clear();
    waiting.push_back({stop_signal_.get(), POLLIN, 0});
    short ssh_events = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ssh_events |= POLLOUT;
    waiting.push_back({ssh_get_fd(session), ssh_events, 0});
    bool accepting = now >= accept_paused_until_;
    waiting.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    Clock::time_point stall_due = Clock::time_point::max();
    for (auto& forward : forwards_) {
      Forward& f = *forward;
      short events = 0;
      // Read also while the channel's window is shut: data held here is what the write
      // stall is measured on.
      if (f.open && f.up_begin == f.up_end && !f.local_eof) events |= POLLIN;
      // Before the open is answered only the local side's end is watched.
      if (!f.open && !f.orphan) events |= POLLRDHUP;
      if (f.up_begin < f.up_end) stall_due = std::min(stall_due, f.up_since + stall_.limit);
      if (f.down_begin < f.down_end) events |= POLLOUT;
      // A socket waited on for nothing would still report a hang-up over and over.
      waiting.push_back({events != 0 ? f.local.get() : -1, events, 0});
      waiting_forwards.push_back(&f);
    }
    // A connection that used up its turn has more to move at once.
    int timeout = busy ? 0 : milliseconds_left(keepalive_due);
    if (!accepting) timeout = std::min(timeout, milliseconds_left(accept_paused_until_));
    if (stall_due != Clock::time_point::max())
      timeout = std::min(timeout, milliseconds_left(stall_due));
    if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) break;

    if (waiting[0].revents != 0) break;
    if (waiting[1].revents != 0) {
      // libssh reads its socket 4 KiB per call: taking what is there now, up to a bound, lets
      // a whole packet reach the channels before the next turn, instead of one 4 KiB read per
      // wait on every socket of the tunnel.
      for (int read = 0; read < kSshReadsPerTurn && ssh_event_dopoll(event_, 0) == SSH_OK; ++read) {
      }
    }
    if (waiting[2].revents != 0) accept_connections();
    for (std::size_t i = 0; i < waiting_forwards.size(); ++i) {
      Forward& f = *waiting_forwards[i];
      if (!f.open && !f.orphan && (waiting[3 + i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        orphan(f);
        continue;
      }
      if ((waiting[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 ||
          (waiting[3 + i].events & POLLIN) == 0) {
        continue;
      }
      ssize_t n = ::recv(f.local.get(), f.up.data(), kCopyBuffer, 0);
      if (n > 0) {
        f.up_begin = 0;
        f.up_end = std::size_t(n);
        f.up_since = Clock::now();
      } else if (n == 0) {
        f.local_eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A reset local connection ends both directions.
        f.local_eof = f.eof_sent = f.channel_eof = f.local_closed = true;
      }
    }
  }
  // Also when the server went away on its own: later local connections are refused.
  shut_down();
}

}  // namespace tavolk::ssh
