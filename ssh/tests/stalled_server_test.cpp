// Servers that complete the key exchange and then go silent, with the host key trusted: each
// later step of opening a tunnel gives up at its own limit and names the step. The limits are
// shortened so that the test takes a fraction of a second; a step without a limit would hang
// here until ctest's timeout. No server of scripts/services is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ssh_test_support.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#include "tavolk/testing/stalled_ssh_server.hpp"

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

}  // namespace
}  // namespace tavolk::ssh
