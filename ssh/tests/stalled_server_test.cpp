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

}  // namespace
}  // namespace tavolk::ssh
