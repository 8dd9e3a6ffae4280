/*
 * Opens an SSH tunnel step by step and hands back a local address plus a handle that keeps it
 * running. The order in open() matters: the server's key is recorded and checked before any secret
 * is sent, and the local port opens only after a test channel has reached the target. A failed
 * step returns an error, and the objects built so far release what they own. The set of offered
 * keys is the state shared between open() and trust_host_key_entry, which accepts only keys found
 * in it.
 */
#include "tavolk/ssh/tunnel_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "authentication.hpp"
#include "client_session.hpp"
#include "tcp_connect.hpp"
#include "tunnel_loop.hpp"

namespace tavolk::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a tunnel's thread running; releasing it stops the thread, which closes the local
// port, the forwarded connections and the SSH connection before the release returns.
class SshTunnelHandle final : public TunnelHandle {
 public:
  // The thread starts in the body, when loop_ and report_ are already set. It receives a raw
  // pointer, which stays valid because the destructor joins the thread before loop_ is destroyed.
  // Starting a thread can throw std::system_error, which open() catches.
  SshTunnelHandle(std::unique_ptr<TunnelLoop> loop, std::shared_ptr<SshTunnelReport> report)
      : loop_(std::move(loop)), report_(std::move(report)) {
    thread_ = std::thread([loop = loop_.get()] { loop->run(); });
  }
  ~SshTunnelHandle() override {
    // The stop must come before the join, which would otherwise wait for a loop that nobody has
    // told to end.
    loop_->stop();
    thread_.join();
  }
  // Shared ownership lets a caller describe the tunnel even after the handle is gone.
  std::shared_ptr<const TunnelReport> report() const override { return report_; }

 private:
  std::unique_ptr<TunnelLoop> loop_;
  std::shared_ptr<SshTunnelReport> report_;
  std::thread thread_;
};

struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

Expected<Listener, std::string> listen_on_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(IoError::from_errno(errno).to_string());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(IoError::from_errno(errno).to_string());
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(IoError::from_errno(errno).to_string());
  }
  return Listener{std::move(fd), ntohs(address.sin_port)};
}

// The host-key check, before any authentication: the key must be a plain key that one of
// the known_hosts files holds for this host and port.
Result<void> verify_server_key(const KnownHostsFiles& files, const SshConfig& ssh,
                               const PublicKey& key) {
  if (is_certificate(key)) {
    return fail(CoreError::connection(
        "The SSH server presents a host certificate; Tavolk supports plain host keys only"));
  }
  // A changed or revoked key comes back as an error, which TAVOLK_TRY passes on. What remains to
  // sort out here is a key that no file holds, which gets an error of its own carrying the key, so
  // that it can be shown and trusted.
  HostKeyStatus status = TAVOLK_TRY(check_known_hosts(files, ssh.host, ssh.port, key));
  if (status == HostKeyStatus::NotKnown) {
    return fail(CoreError::unknown_host_key(host_key_of(ssh.host, ssh.port, key)));
  }
  return {};
}

// Proves that the server can reach the database before anything listens locally.
Result<void> open_test_channel(ssh_session session, const std::string& destination,
                               const std::string& target_host, std::uint16_t target_port,
                               const StepLimit& limit) {
  const std::string target = target_host + ":" + std::to_string(target_port);
  ssh_channel channel = ssh_channel_new(session);
  // It starts as SSH_ERROR so that a failed ssh_channel_new takes the same failure path as a
  // refused request. After call_until, an empty value means the deadline passed; it also compares
  // unequal to SSH_OK, so one test catches both and the check for an empty value picks the
  // message.
  std::optional<int> status = SSH_ERROR;
  if (channel != nullptr) {
    status = call_until(session, limit.deadline, SSH_AGAIN, [&] {
      return ssh_channel_open_forward(channel, target_host.c_str(), target_port, "127.0.0.1", 0);
    });
  }
  if (status != SSH_OK) {
    std::string error = session_error_text(session);
    if (channel != nullptr) ssh_channel_free(channel);
    if (!status) {
      return fail(CoreError::connection("The SSH server " + destination +
                                        " did not answer the request to open a connection to " +
                                        target + " within " + limit_text(limit.length)));
    }
    return fail(CoreError::connection(
        "The SSH server " + destination + " could not open a connection to " + target + " (" +
        error + "). Check that it can reach the database and allows TCP forwarding."));
  }
  // The close request goes out with the next packets; its answer is not awaited.
  (void)ssh_channel_close(channel);
  ssh_channel_free(channel);
  return {};
}

}  // namespace

std::string ssh_destination(const SshConfig& ssh) {
  std::string text = ssh.username + "@" + ssh.host;
  // Port 22 is left out: "ana@db" for port 22, "ana@db:2222" for port 2222.
  if (ssh.port != 22) text += ":" + std::to_string(ssh.port);
  return text;
}

SshTunnelService::SshTunnelService(std::shared_ptr<const KnownHostsFiles> known_hosts,
                                   TunnelLimits limits)
    : known_hosts_(std::move(known_hosts)), limits_(limits) {}

bool SshTunnelService::was_offered(const std::string& host, std::uint16_t port,
                                   const PublicKey& key) const {
  std::lock_guard lock(offered_mutex_);
  // The host is compared as spelled and the key by its blob, so a key offered under one name or
  // port does not count for another.
  return offered_.contains({host, port, key.blob});
}

void SshTunnelService::remember_offer(const std::string& host, std::uint16_t port,
                                      const PublicKey& key) {
  std::lock_guard lock(offered_mutex_);
  offered_.insert({host, port, key.blob});
}

Result<TunnelOpener::Opened> SshTunnelService::open(const SshConfig& ssh,
                                                    std::optional<std::string> secret,
                                                    const std::string& target_host,
                                                    std::uint16_t target_port) {
  const std::string destination = ssh_destination(ssh);

  auto socket = tcp_connect(ssh.host, ssh.port, limits_.connect);
  if (!socket) {
    if (socket.error().timed_out) {
      return fail(CoreError::connection("Timed out reaching the SSH server " + destination));
    }
    return fail(CoreError::connection("Could not reach the SSH server " + destination + ": " +
                                      socket.error().error));
  }
  int on = 1;
  // Small request and reply packets must not wait; a failure only costs latency.
  (void)::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  // The session takes the socket over here, so socket options have to be set before this line.
  auto session = ClientSession::create(std::move(*socket), ssh);
  if (!session) {
    return fail(
        CoreError::connection("SSH connection to " + destination + " failed: " + session.error()));
  }
  switch (session->handshake(Clock::now() + limits_.handshake)) {
    case HandshakeOutcome::Done: break;
    case HandshakeOutcome::TimedOut:
      return fail(CoreError::connection("The SSH server " + destination + " did not answer"));
    case HandshakeOutcome::Failed:
      // A server that hangs up during the handshake gets a message of its own, since a later
      // attempt may succeed; other failures show the session's error text.
      if (server_closed_connection(session->get())) {
        return fail(CoreError::connection(
            "The SSH server " + destination +
            " closed the connection before signing in. It may be refusing this address for a "
            "while after failed sign-ins; try again in a minute."));
      }
      return fail(CoreError::connection("SSH connection to " + destination +
                                        " failed: " + session_error_text(session->get())));
  }

  auto key = server_public_key(session->get());
  if (!key) {
    return fail(
        CoreError::connection("SSH connection to " + destination + " failed: " + key.error()));
  }
  // Recorded before the check, because an unknown key makes the check fail and end this call. The
  // user may then decide to trust that key, and trust_host_key_entry would refuse it if it were
  // not in the set by then.
  remember_offer(ssh.host, ssh.port, *key);
  TAVOLK_CHECK(verify_server_key(*known_hosts_, ssh, *key));

  // Sign-in and the test channel each have a limit of their own: a server that completes
  // the key exchange and then stays silent would otherwise hold this thread for as long as
  // it keeps the connection open.
  TAVOLK_CHECK(ssh_authenticate(session->get(), ssh, std::move(secret),
                                StepLimit::from_now(limits_.sign_in)));
  TAVOLK_CHECK(open_test_channel(session->get(), destination, target_host, target_port,
                                 StepLimit::from_now(limits_.test_channel)));

  auto listener = listen_on_loopback();
  if (!listener) return fail(CoreError::connection(std::move(listener).error()));
  std::uint16_t local_port = listener->port;
  // The loop writes its troubles into this report and the handle gives it to readers, so both
  // share the one object.
  auto report = std::make_shared<SshTunnelReport>(destination,
                                                  target_host + ":" + std::to_string(target_port));
  auto loop = TunnelLoop::create(
      std::move(*session), std::move(listener->fd), TunnelTarget{target_host, target_port},
      KeepAlive{limits_.keepalive_interval, limits_.keepalive_max_unanswered},
      WriteStall{limits_.write_stall}, report);
  if (!loop) return fail(CoreError::connection(std::move(loop).error()));
  // The handle's constructor starts the thread, and the system may refuse one. The exception
  // becomes an ordinary error here, so callers have one kind of failure to handle.
  try {
    return Opened{TunnelAddress{"127.0.0.1", local_port},
                  std::make_unique<SshTunnelHandle>(std::move(*loop), std::move(report))};
  } catch (const std::system_error& error) {
    return fail(
        CoreError::connection(std::string("Could not start the SSH tunnel: ") + error.what()));
  }
}

Result<void> trust_host_key_entry(const SshTunnelService& service, const HostKey& key) {
  // Parsing comes first because was_offered compares the decoded blob, not the text: a comment
  // after the key does not affect the match.
  auto parsed = parse_public_key_text(key.key);
  if (!parsed) {
    return fail(CoreError::invalid_input("not an SSH public key: " + std::move(parsed).error()));
  }
  // Only a key that a server really offered may be trusted: otherwise any text sent by
  // the interface could add trust for any host.
  if (!service.was_offered(key.host, key.port, parsed->key)) {
    return fail(CoreError::invalid_input(
        "no SSH server reached as " + key.host + ":" + std::to_string(key.port) +
        " has offered this key since Tavolk started; connect again to see the key it offers"));
  }
  // The entry is passed on as received, not as parsed, so a comment in its key text can reach the
  // file.
  return learn_host_key(service.known_hosts(), key);
}

}  // namespace tavolk::ssh
