// test_connection and connect through the real SSH tunnel service against servers that pass
// the key exchange and then go silent: both commands answer, with the message that names the
// step, instead of holding a blocking thread for as long as the server keeps the connection.
#include "fixture.hpp"

#if TAVOLK_WITH_SSH
#include <fstream>

#include "tavolk/ssh/known_hosts.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#include "tavolk/testing/stalled_ssh_server.hpp"

namespace tavolk::app::testing {
namespace {

using tavolk::testing::StalledSshServer;

class StalledTunnelCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    ssh::TunnelLimits limits;
    limits.sign_in = std::chrono::milliseconds(200);
    limits.test_channel = std::chrono::milliseconds(200);
    sessions_->set_tunnel_opener(std::make_shared<ssh::SshTunnelService>(
        ssh::share_known_hosts(ssh::KnownHostsFiles{profile_ / "known_hosts", std::nullopt}),
        limits));
    initialize();
  }
};

TEST_F(StalledTunnelCommandsTest, TestConnectionAndConnectAnswerWithTheStepThatWentSilent) {
  struct Case {
    StalledSshServer::StallAt at;
    std::string step;
  } cases[] = {
      {StalledSshServer::StallAt::SignIn, " did not answer the sign-in within 200 ms"},
      {StalledSshServer::StallAt::Channel,
       " did not answer the request to open a connection to db.example:27017 within 200 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    StalledSshServer server(c.at);
    ASSERT_TRUE(server.started());
    std::ofstream(profile_ / "known_hosts", std::ios::app) << server.known_hosts_line();
    const std::string ssh = R"(,"ssh":{"host":"127.0.0.1","port":)" +
                            std::to_string(server.port()) +
                            R"(,"username":"u","auth":{"method":"password"}})";
    const std::string expected =
        "The SSH server u@127.0.0.1:" + std::to_string(server.port()) + c.step;

    Reply tested = call("test_connection",
                        R"({"config":{"id":"","name":"T","engine":"mongodb","environment":"local",)"
                        R"("host":"db.example","port":27017,"read_only":false)" +
                            ssh + R"(},"password":null,"sshSecret":"pw"})");
    ASSERT_FALSE(tested.ok);
    EXPECT_EQ(tested.message(), expected);

    const std::string id = save("mongodb", ssh, R"("password":null,"sshSecret":"pw")");
    Reply connected = call("connect", R"({"id":")" + id + R"("})");
    ASSERT_FALSE(connected.ok);
    EXPECT_EQ(connected.message(), expected);
    EXPECT_EQ(mongodb_->calls().size(), 0u);
  }
}

}  // namespace
}  // namespace tavolk::app::testing
#endif
