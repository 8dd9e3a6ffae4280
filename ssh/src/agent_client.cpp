/*
 * Speaks the agent protocol in two roles: as a client of the real agent, and as a small agent of
 * its own at one end of a socket pair whose other end goes to libssh. A request from libssh is
 * read on the relay thread, and answer() either builds a list of the one offered identity or
 * forwards a sign request through AgentConnection::exchange. The offered identity and the last
 * sign failure pass between the two threads under the relay's mutex. The agent connection has no
 * lock, so its identities must be listed before the relay starts. Reads and writes of messages end
 * at the sign-in's deadline.
 */
#include "agent_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "tavolk/core/error.hpp"

namespace tavolk::ssh {

namespace {

// The type byte opens each message body, right after the four-byte length. Request types other
// than the two named here get kFailure from answer().
constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
// OpenSSH's agent refuses messages above 256 KiB; no real reply comes near it, so a larger
// length means a broken or hostile peer and is not allocated.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

// Appends the value with its highest byte first, as the protocol wants whatever the machine's own
// byte order: 258 becomes the bytes 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t value) {
  out += char(value >> 24);
  out += char(value >> 16);
  out += char(value >> 8);
  out += char(value);
}

// A string field is its length followed by its raw bytes, with no terminator, so key blobs may
// hold zero bytes.
void put_string(std::string& out, std::string_view value) {
  put_u32(out, std::uint32_t(value.size()));
  out += value;
}

// Reads wire-format fields from a message body.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // Consumes four bytes, or nothing when fewer are left.
  std::optional<std::uint32_t> u32() {
    if (data_.size() < 4) return std::nullopt;
    // The step through uint8_t matters where char is signed: a byte of 0xFF would otherwise widen
    // to 0xFFFFFFFF and spoil the bytes above it.
    auto byte = [&](int i) { return std::uint32_t(std::uint8_t(data_[i])); };
    std::uint32_t value = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    data_.remove_prefix(4);
    return value;
  }
  std::optional<std::string> string() {
    auto length = u32();
    // The length comes from the peer and is checked against what is left before anything is
    // copied. A field that claims 10 bytes with 6 left gives nullopt, with its length already
    // consumed, so reading must stop there.
    if (!length || *length > data_.size()) return std::nullopt;
    std::string value(data_.substr(0, *length));
    data_.remove_prefix(*length);
    return value;
  }

 private:
  // Only a view: the message must outlive the Reader. The strings handed out are copies.
  std::string_view data_;
};

// Waits for the agent to take the bytes at most until the limit's deadline.
Expected<bool, std::string> write_all(int fd, std::string_view bytes, const StepLimit& limit) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps a full buffer from blocking even on the relay's end of the socket pair,
    // which is a blocking socket. MSG_NOSIGNAL turns a peer that has gone into an EPIPE error
    // instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return fail(IoError::from_errno(errno).to_string());
      // A broken socket ends this wait too; the next send then reports the actual error.
      pollfd waiting{fd, POLLOUT, 0};
      int ready = ::poll(&waiting, 1, milliseconds_left(limit.deadline));
      if (ready < 0 && errno != EINTR) return fail(IoError::from_errno(errno).to_string());
      if (ready == 0) return fail("no answer within " + limit_text(limit.length));
      continue;
    }
    // A send may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// nullopt at a clean end of stream before the first byte. Waits for the agent at most until
// the limit's deadline.
Expected<std::optional<std::string>, std::string> read_exact(int fd, std::size_t size,
                                                             const StepLimit& limit) {
  std::string out(size, '\0');
  std::size_t done = 0;
  // The deadline is a fixed point in time, not a wait per piece, so a peer that trickles single
  // bytes cannot stretch the step.
  while (done < size) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, milliseconds_left(limit.deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno).to_string());
    }
    if (ready == 0) return fail("no answer within " + limit_text(limit.length));
    ssize_t n = ::recv(fd, out.data() + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno).to_string());
    }
    if (n == 0) {
      // An end before the first byte is reported apart from one in the middle, because between
      // messages it is an ordinary close.
      if (done == 0) return std::optional<std::string>();
      return fail(std::string("the connection ended in the middle of a message"));
    }
    done += std::size_t(n);
  }
  return std::optional<std::string>(std::move(out));
}

// One framed message (without its length), nullopt at the end of the stream.
Expected<std::optional<std::string>, std::string> read_message(int fd, const StepLimit& limit) {
  auto header = read_exact(fd, 4, limit);
  if (!header) return fail(std::move(header).error());
  if (!*header) return std::optional<std::string>();
  // The header holds exactly four bytes here, so u32() has a value to give.
  std::uint32_t length = *Reader(**header).u32();
  // Checked before read_exact, which allocates the full size at once. Refusing zero also
  // guarantees a type byte, which answer() relies on when it reads request[0].
  if (length == 0 || length > kMaxMessage) {
    return fail("a message of " + std::to_string(length) + " bytes is out of bounds");
  }
  auto body = read_exact(fd, length, limit);
  if (!body) return fail(std::move(body).error());
  // An end of stream that is clean for read_exact is not clean here: the header has already
  // promised a body.
  if (!*body) return fail(std::string("the connection ended in the middle of a message"));
  return body;
}

Expected<bool, std::string> write_message(int fd, std::string_view message,
                                          const StepLimit& limit) {
  // Length and body go out as one buffer, so a partial send is resumed in one place. The length
  // counts the body alone: a lone type byte travels as 0, 0, 0, 1 and then the byte.
  std::string framed;
  put_u32(framed, std::uint32_t(message.size()));
  framed += message;
  return write_all(fd, framed, limit);
}

// How often a connect to an agent whose listen queue is full is tried again. A Unix socket
// gives no readiness to wait for in that case: the connect fails with EAGAIN until the agent
// accepts someone.
constexpr std::chrono::milliseconds kBusyAgentRetry{50};

}  // namespace

Expected<AgentConnection, std::string> AgentConnection::connect(const std::string& socket_path,
                                                                const StepLimit& limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An empty path would name Linux's abstract socket namespace rather than no file.
  if (socket_path.empty()) return fail(IoError::from_errno(ENOENT).to_string());
  // The equal case is refused as well, to leave room for the terminating zero that the zeroed
  // address supplies. With Linux's 108-byte sun_path the longest path accepted is 107 bytes.
  if (socket_path.size() >= sizeof address.sun_path) {
    return fail(IoError::from_errno(ENAMETOOLONG).to_string());
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(IoError::from_errno(errno).to_string());
  // A busy agent (its listen queue full) is waited for, but only as long as the sign-in
  // step may take: a blocking connect would wait for as long as the agent never accepts.
  auto unanswered = [&] {
    return fail("the agent did not accept the connection within " + limit_text(limit.length));
  };
  while (true) {
    // EISCONN counts as success because connect is called again after an interruption, and the
    // connection may have been made in the meantime.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EISCONN) {
      return AgentConnection(std::move(fd), limit);
    }
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      pollfd waiting{fd.get(), POLLOUT, 0};
      int ready = ::poll(&waiting, 1, milliseconds_left(limit.deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return unanswered();
      // A writable socket only says that the attempt is over; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) return fail(IoError::from_errno(error).to_string());
      return AgentConnection(std::move(fd), limit);
    }
    if (errno != EAGAIN) return fail(IoError::from_errno(errno).to_string());
    // Sleeps for the retry interval or for what is left, whichever is shorter. With about 120 ms
    // left that makes waits of 50, 50 and 20 ms, and then the failure.
    int left = milliseconds_left(limit.deadline);
    if (left == 0) return unanswered();
    ::poll(nullptr, 0, std::min<int>(left, int(kBusyAgentRetry.count())));
  }
}

// Replies carry no request number and are matched by order alone, so a second request must not
// start before this one has its reply.
Expected<std::string, std::string> AgentConnection::exchange(std::string_view message) {
  auto written = write_message(fd_.get(), message, limit_);
  if (!written) return fail(std::move(written).error());
  auto reply = read_message(fd_.get(), limit_);
  if (!reply) return fail(std::move(reply).error());
  if (!*reply) return fail(std::string("the agent closed the connection"));
  return std::move(**reply);
}

Expected<std::vector<AgentIdentity>, std::string> AgentConnection::list_identities() {
  auto reply = exchange(std::string(1, char(kRequestIdentities)));
  if (!reply) return fail(std::move(reply).error());
  if (reply->empty() || std::uint8_t((*reply)[0]) != kIdentitiesAnswer) {
    return fail(std::string("the agent refused to list its keys"));
  }
  Reader in(std::string_view(*reply).substr(1));
  auto count = in.u32();
  if (!count) return fail(std::string("the agent's key list is malformed"));
  std::vector<AgentIdentity> identities;
  // The count is the agent's claim and reserves no memory: a count beyond what the body holds
  // fails at the first missing field. A count of zero gives an empty list, not a failure.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = in.string();
    auto comment = in.string();
    if (!blob || !comment) return fail(std::string("the agent's key list is malformed"));
    identities.push_back({std::move(*blob), std::move(*comment)});
  }
  return identities;
}

AgentRelay::AgentRelay(AgentConnection& agent, UniqueFd relay_end, UniqueFd libssh_end,
                       UniqueFd stop)
    : agent_(agent),
      relay_end_(std::move(relay_end)),
      libssh_end_(std::move(libssh_end)),
      stop_(std::move(stop)) {}

Expected<std::unique_ptr<AgentRelay>, std::string> AgentRelay::start(AgentConnection& agent) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(IoError::from_errno(errno).to_string());
  }
  // Both ends get an owner at once, so the failures below close them.
  UniqueFd relay_end(ends[0]);
  UniqueFd libssh_end(ends[1]);
  // Nothing reads this eventfd, so once written it stays readable and the stop request cannot be
  // missed.
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return fail(IoError::from_errno(errno).to_string());
  std::unique_ptr<AgentRelay> relay(
      new AgentRelay(agent, std::move(relay_end), std::move(libssh_end), std::move(stop)));
  try {
    // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the
    // caller, since the relay itself does not move.
    relay->thread_ = std::thread([raw = relay.get()] { raw->serve(); });
  } catch (const std::system_error& error) {
    // The relay is destroyed on this path without a running thread, which is why the destructor
    // asks joinable() first.
    return fail(std::string(error.what()));
  }
  return relay;
}

AgentRelay::~AgentRelay() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    // Must come before the members go, as the thread uses the sockets and the mutex. A thread busy
    // with a sign request sees the stop only after that exchange ends, at the latest around the
    // sign-in's deadline.
    thread_.join();
  }
}

// Call it before the libssh request that should use the identity; the relay thread reads it when
// libssh asks for the list.
void AgentRelay::offer(const AgentIdentity& identity) {
  std::lock_guard lock(mutex_);
  offered_ = identity;
}

std::optional<std::string> AgentRelay::take_sign_failure() {
  std::lock_guard lock(mutex_);
  // Reading clears the reason, so an old refusal is not blamed for a later failure.
  return std::exchange(sign_failure_, std::nullopt);
}

void AgentRelay::serve() {
  serve_requests();
  // libssh waits for an answer without a time limit of its own: once the relay stops
  // answering (its deadline passed mid-request, say), the end of the stream tells it so.
  ::shutdown(relay_end_.get(), SHUT_RDWR);
}

void AgentRelay::serve_requests() {
  while (true) {
    // The wait for a new request has no time limit, since libssh may be quiet for long while the
    // server answers. The limit applies once a request starts to arrive.
    pollfd waiting[2] = {{relay_end_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at first, so a stop wins over a request that is already waiting.
    if (waiting[1].revents != 0) return;
    auto request = read_message(relay_end_.get(), agent_.limit());
    if (!request || !*request) return;
    if (!write_message(relay_end_.get(), answer(**request), agent_.limit())) return;
  }
}

std::string AgentRelay::answer(std::string_view request) {
  std::string failure(1, char(kFailure));
  std::uint8_t type = std::uint8_t(request[0]);
  if (type == kRequestIdentities) {
    std::lock_guard lock(mutex_);
    std::string reply(1, char(kIdentitiesAnswer));
    put_u32(reply, 1);
    put_string(reply, offered_.blob);
    put_string(reply, offered_.comment);
    return reply;
  }
  if (type != kSignRequest) return failure;
  // Runs without the mutex, so offer() and take_sign_failure() do not wait for a slow agent, for
  // example one that asks its user to confirm.
  auto reply = agent_.exchange(request);
  std::lock_guard lock(mutex_);
  if (!reply) {
    sign_failure_ = std::move(reply).error();
    return failure;
  }
  // The agent's refusal is noted under the key's comment, and libssh gets a plain failure. Replies
  // of other types go back to libssh unchanged.
  if (reply->empty() || std::uint8_t((*reply)[0]) == kFailure) {
    std::string name = offered_.comment.empty() ? "the offered key" : offered_.comment;
    sign_failure_ = "the agent refused to sign with " + name;
    return failure;
  }
  return std::move(*reply);
}

}  // namespace tavolk::ssh
