// PostgreSQL reached through the SSH tunnel: TLS is verified against the configured host
// name ("localhost") although the engine connects to the tunnel's 127.0.0.1 port, and
// several sessions share one tunnel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include "tavolk/postgres/postgres.hpp"
#include "tavolk/ssh/known_hosts.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#include "tavolk/testing/environment.hpp"

namespace tavolk {
namespace {

using ::tavolk::testing::env_or_empty;

class PostgresThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TAVOLK_PG_PORT", "TAVOLK_SSH_PORT", "TAVOLK_TEST_CA",
                             "TAVOLK_SSH_KNOWN_HOSTS_PLAIN", "TAVOLK_SSH_KEY_PLAIN"})
      if (env_or_empty(name).empty()) GTEST_SKIP() << name << " is not set; start scripts/services";
    ssh_.host = env_or_empty("TAVOLK_SSH_HOST");
    ssh_.port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_SSH_PORT")));
    ssh_.username = env_or_empty("TAVOLK_SSH_KEY_USER");
    ssh_.auth = SshAuth{SshAuth::Method::Key, env_or_empty("TAVOLK_SSH_KEY_PLAIN")};
    ssh::KnownHostsFiles files;
    files.app = env_or_empty("TAVOLK_SSH_KNOWN_HOSTS_PLAIN");
    tunnels_ = std::make_shared<ssh::SshTunnelService>(ssh::share_known_hosts(files));

    config_.id = "through-tunnel";
    config_.name = "Through the tunnel";
    config_.engine = EngineKind::Postgres;
    config_.host = "localhost";
    config_.port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_PG_PORT")));
    config_.username = env_or_empty("TAVOLK_PG_SCRAM_USER");
    config_.database = env_or_empty("TAVOLK_PG_PLAIN_DATABASE");
    config_.tls = TlsMode::Require;
    config_.read_only = true;
    config_.ssh = ssh_;
  }

  SshConfig ssh_;
  std::shared_ptr<ssh::SshTunnelService> tunnels_;
  ConnectionConfig config_;
};

TEST_F(PostgresThroughTunnel, TlsIsCheckedAgainstTheConfiguredNameAndSessionsShareTheTunnel) {
  auto opened = tunnels_->open(ssh_, std::nullopt, config_.host, config_.port);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  postgres::PostgresConnector connector(postgres::TrustStore{env_or_empty("TAVOLK_TEST_CA")});

  std::vector<std::future<Result<std::unique_ptr<EngineSession>>>> connects;
  for (int i = 0; i < 4; ++i)
    connects.push_back(std::async(std::launch::async, [&] {
      return connector.connect(config_, env_or_empty("TAVOLK_PG_SCRAM_PASSWORD"), opened->address);
    }));
  for (auto& pending : connects) {
    auto session = pending.get();
    ASSERT_TRUE(session) << core_error_display(session.error());
    auto output =
        (*session)->run_console("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(output) << core_error_display(output.error());
    EXPECT_NE(json::write(*output).find("[\"t\"]"), std::string::npos) << json::write(*output);
  }

  // The same tunnel, but a certificate name that the configured host does not match.
  ConnectionConfig other = config_;
  other.host = "otherhost.invalid";
  auto refused =
      connector.connect(other, env_or_empty("TAVOLK_PG_SCRAM_PASSWORD"), opened->address);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace tavolk
