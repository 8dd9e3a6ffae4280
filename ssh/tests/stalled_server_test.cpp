// Servers that complete the key exchange and then go silent, with the host key trusted: each
// later step of opening a tunnel gives up at its own limit and names the step. The limits are
// shortened so that the test takes a fraction of a second; a step without a limit would hang
// here until ctest's timeout. No server of scripts/services is needed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ssh_test_support.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/stalled_ssh_server.hpp"
#include "unique_fd.hpp"

namespace tavolk::ssh {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using tavolk::testing::StalledSshServer;

TEST(StalledServer, SignInAndTheTestChannelGiveUpAtTheirLimits) {
  TempDir dir;
  const std::string key = (dir.path() / "id").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key + "'").c_str()), 0);
  std::filesystem::create_directories(dir.path() / "agent");
  Agent agent(dir.path() / "agent", {key});
  ASSERT_TRUE(agent.started());

  TunnelLimits limits;
  limits.sign_in = milliseconds(200);
  limits.test_channel = milliseconds(300);
  struct Case {
    const char* name;
    StalledSshServer::StallAt at;
    SshAuth auth;
    std::optional<std::string> secret;
    std::string expected_after_destination;
  } cases[] = {
      {"password",
       StalledSshServer::StallAt::SignIn,
       {SshAuth::Method::Password, ""},
       "pw",
       " did not answer the sign-in within 200 ms"},
      {"key file",
       StalledSshServer::StallAt::SignIn,
       {SshAuth::Method::Key, key},
       std::nullopt,
       " did not answer the sign-in within 200 ms"},
      {"agent",
       StalledSshServer::StallAt::SignIn,
       {SshAuth::Method::Agent, ""},
       std::nullopt,
       " did not answer the sign-in within 200 ms"},
      {"test channel",
       StalledSshServer::StallAt::Channel,
       {SshAuth::Method::Password, ""},
       "pw",
       " did not answer the request to open a connection to db.internal:5432 within 300 ms"},
  };
  ScopedEnv agent_socket("SSH_AUTH_SOCK", agent.socket());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledSshServer server(c.at);
    ASSERT_TRUE(server.started());
    KnownHostsFiles files{dir.path() / (std::string(c.name) + ".known_hosts"), std::nullopt};
    write_text(files.app, server.known_hosts_line());
    SshTunnelService tunnels(share_known_hosts(files), limits);

    auto opened = tunnels.open(SshConfig{"127.0.0.1", server.port(), "u", c.auth}, c.secret,
                               "db.internal", 5432);
    ASSERT_FALSE(opened);
    EXPECT_EQ(server.key_exchanges(), 1);
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
    EXPECT_EQ(core_error_display(opened.error()),
              "The SSH server u@127.0.0.1:" + std::to_string(server.port()) +
                  c.expected_after_destination);
  }
}

// An agent socket that never accepts, its listen queue full: the connect to it waits no
// longer than the sign-in step may take, and says why it gave up.
TEST(StalledServer, AnAgentThatNeverAcceptsEndsTheSignInAtItsLimit) {
  TempDir dir;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir.path() / "agent.sock").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  auto connect_to = [&](int fd) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  };
  UniqueFd agent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(agent);
  ASSERT_EQ(::bind(agent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(agent.get(), 0), 0);
  std::vector<UniqueFd> queued;
  bool full = false;
  while (!full && queued.size() < 16) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(client);
    if (connect_to(client.get()) == 0) {
      queued.push_back(std::move(client));
    } else {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      full = true;
    }
  }
  ASSERT_TRUE(full);

  StalledSshServer server(StalledSshServer::StallAt::SignIn);
  ASSERT_TRUE(server.started());
  KnownHostsFiles files{dir.path() / "known_hosts", std::nullopt};
  write_text(files.app, server.known_hosts_line());
  TunnelLimits limits;
  limits.sign_in = milliseconds(200);
  SshTunnelService tunnels(share_known_hosts(files), limits);
  ScopedEnv agent_socket("SSH_AUTH_SOCK", path);
  auto opened =
      tunnels.open(SshConfig{"127.0.0.1", server.port(), "u", {SshAuth::Method::Agent, ""}},
                   std::nullopt, "db.internal", 5432);
  ASSERT_FALSE(opened);
  EXPECT_EQ(core_error_display(opened.error()),
            "Could not reach ssh-agent (the agent did not accept the connection within 200 ms). "
            "Is the OpenSSH Authentication Agent service running?");
}

// A server that answers keep-alives but stops taking a forwarded connection's data (its
// window never reopens): the local connection is reset once the data has stood still for
// the stall limit, and the tunnel's report says so; a forward the server cannot open later
// is in the report too.
TEST(StalledServer, DataTheServerStopsTakingResetsTheLocalConnection) {
  TempDir dir;
  StalledSshServer server(StalledSshServer::StallAt::ForwardedData);
  ASSERT_TRUE(server.started());
  KnownHostsFiles files{dir.path() / "known_hosts", std::nullopt};
  write_text(files.app, server.known_hosts_line());
  TunnelLimits limits;
  limits.write_stall = milliseconds(300);
  SshTunnelService tunnels(share_known_hosts(files), limits);
  std::unique_ptr<TcpServer> sink = silent_server();
  const std::string target = "127.0.0.1:" + std::to_string(sink->port());

  auto opened =
      tunnels.open(SshConfig{"127.0.0.1", server.port(), "u", {SshAuth::Method::Password, ""}},
                   "pw", "127.0.0.1", sink->port());
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  std::shared_ptr<const TunnelReport> report = opened->handle->report();
  ASSERT_TRUE(report);
  const std::string tunnel = "The connection went through the SSH tunnel via u@127.0.0.1:" +
                             std::to_string(server.port()) + " to " + target + "; ";
  EXPECT_EQ(report->describe(), tunnel + "the SSH side saw nothing go wrong.");

  int local = connect_local(opened->address.port);
  ASSERT_GE(local, 0);
  // Far more than the server's window and every buffer on the way can hold.
  const std::string data(64u << 20, 'x');
  std::size_t sent = 0;
  ssize_t n = 0;
  while (sent < data.size()) {
    n = ::send(local, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  EXPECT_LT(n, 0);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
  EXPECT_GT(sent, StalledSshServer::kForwardedBytesRead);
  ::close(local);
  std::string seen = report->describe();
  EXPECT_TRUE(seen.starts_with(tunnel)) << seen;
  EXPECT_TRUE(
      seen.ends_with("the SSH server took no data on a forwarded connection for 300 ms, "
                     "so the tunnel reset it."))
      << seen;

  sink.reset();
  local = connect_local(opened->address.port);
  ASSERT_GE(local, 0);
  char byte = 0;
  EXPECT_LE(::recv(local, &byte, 1, 0), 0);  // closed once the forward was refused
  ::close(local);
  seen = report->describe();
  EXPECT_NE(seen.find("the SSH server could not open a connection to " + target + " ("),
            std::string::npos)
      << seen;
}

// A request to open a forwarded connection that the server never answers is what a client's
// own connect time-out met behind the tunnel: the report says it is waiting.
TEST(StalledServer, AForwardTheServerNeverAnswersIsInTheReport) {
  TempDir dir;
  StalledSshServer server(StalledSshServer::StallAt::ForwardedData);
  ASSERT_TRUE(server.started());
  KnownHostsFiles files{dir.path() / "known_hosts", std::nullopt};
  write_text(files.app, server.known_hosts_line());
  SshTunnelService tunnels(share_known_hosts(files));
  std::unique_ptr<TcpServer> sink = silent_server();
  auto opened =
      tunnels.open(SshConfig{"127.0.0.1", server.port(), "u", {SshAuth::Method::Password, ""}},
                   "pw", "127.0.0.1", sink->port());
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  std::shared_ptr<const TunnelReport> report = opened->handle->report();
  ASSERT_TRUE(report);

  server.stop_answering_channel_opens();
  int local = connect_local(opened->address.port);
  ASSERT_GE(local, 0);
  const std::string waiting =
      "a request to open a connection to 127.0.0.1:" + std::to_string(sink->port()) + ", made ";
  EXPECT_TRUE(tavolk::testing::eventually(
      [&] { return report->describe().find(waiting) != std::string::npos; }));
  EXPECT_TRUE(report->describe().ends_with(", has no answer from the SSH server yet."))
      << report->describe();
  // A connection that gives up waiting is let go (its descriptor and buffers with it), and
  // the report keeps what it waited for.
  ::close(local);
  const std::string let_go =
      "a request to open a connection to 127.0.0.1:" + std::to_string(sink->port()) +
      " had no answer from the SSH server when the connection that made "
      "it closed.";
  EXPECT_TRUE(tavolk::testing::eventually([&] { return report->describe().ends_with(let_go); }))
      << report->describe();
  EXPECT_EQ(report->describe().find(waiting), std::string::npos) << report->describe();
  // Once the server answers opens again, the tunnel carries new connections as before.
  server.answer_channel_opens();
  local = connect_local(opened->address.port);
  ASSERT_GE(local, 0);
  EXPECT_TRUE(tavolk::testing::eventually([&] { return sink->accepted() > 0; }));
  ::close(local);
}

}  // namespace
}  // namespace tavolk::ssh
