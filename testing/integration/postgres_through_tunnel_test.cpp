// PostgreSQL reached through the SSH tunnel: TLS is verified against the configured host
// name ("localhost") although the engine connects to the tunnel's 127.0.0.1 port, and
// several sessions share one tunnel.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <sys/socket.h>

#include "tavolk/core/runtime.hpp"
#include "tavolk/core/sessions.hpp"
#include "tavolk/postgres/postgres.hpp"
#include "tavolk/ssh/known_hosts.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#include "tavolk/testing/environment.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/loopback_listener.hpp"
#include "tavolk/testing/stalled_ssh_server.hpp"

namespace tavolk {
namespace {

using postgres::TrustStore;
using std::chrono::milliseconds;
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

// An SSH server that answers keep-alives but stops taking a forwarded connection's data
// after its first 64 KiB, so a large console input never reaches PostgreSQL and its
// statement timeout never starts: the run ends at the console's own send limit with a text
// that says so, and a cancel ends such a run at once; the next run reconnects.
TEST_F(PostgresThroughTunnel, AConsoleInputThatStopsMidwayEndsAtItsLimitOrACancel) {
  ::tavolk::testing::StalledSshServer server(
      ::tavolk::testing::StalledSshServer::StallAt::ForwardedData);
  ASSERT_TRUE(server.started());
  ssh::KnownHostsFiles files;
  files.app = std::filesystem::temp_directory_path() /
              ("tavolk-stalled-forward-" + std::to_string(::getpid()) + ".known_hosts");
  std::ofstream(files.app) << server.known_hosts_line();
  ssh::SshTunnelService tunnels(ssh::share_known_hosts(files));
  SshConfig ssh{"127.0.0.1", server.port(), "u", {SshAuth::Method::Password, ""}};
  auto opened = tunnels.open(ssh, "pw", config_.host, config_.port);
  std::filesystem::remove(files.app);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  // Far more than the channel's window and every buffer on the way can hold.
  const std::string input = "SELECT length('" + std::string(32u << 20, 'x') + "')";
  const TrustStore trust{env_or_empty("TAVOLK_TEST_CA")};
  auto message = [](const Result<json::Value>& output) {
    if (!output) return core_error_display(output.error());
    const json::Value* error = output->find("error");
    if (error == nullptr || !error->is_object()) return std::string("no error");
    return std::string(error->find("message")->as_string());
  };

  struct Case {
    const char* name;
    bool read_only;
    bool cancel;
    std::string expected;
  } cases[] = {
      // Safe Mode checks no input large enough to outgrow the buffers on the way, so its
      // prepare, sent under the same limit, cannot be stalled here.
      {"the send limit", false, false,
       "The input did not reach the server within 300 ms: the connection stopped taking data. "
       "The console reconnects on the next run."},
      {"a cancel", false, true,
       "The run was cancelled before its input reached the server. The console reconnects on "
       "the next run."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionConfig config = config_;
    config.read_only = c.read_only;
    // With a cancel, the limit is the real one: only the cancel can end the run in time.
    postgres::PostgresConnector connector(
        trust, c.cancel ? postgres::ConsoleLimits{} : postgres::ConsoleLimits{milliseconds(300)});
    auto session =
        connector.connect(config, env_or_empty("TAVOLK_PG_SCRAM_PASSWORD"), opened->address);
    ASSERT_TRUE(session) << core_error_display(session.error());
    const int stalled = server.stalled_channels();
    auto run = std::async(std::launch::async, [&] { return (*session)->run_console(input); });
    if (c.cancel) {
      ASSERT_TRUE(
          ::tavolk::testing::eventually([&] { return server.stalled_channels() == stalled + 1; }));
      EXPECT_TRUE((*session)->cancel_console());
    }
    EXPECT_EQ(message(run.get()), c.expected);
    auto next = (*session)->run_console("SELECT 1");
    EXPECT_EQ(message(next), "no error");
  }
}

// The engine knows only the tunnel's local end: when the database closes a connection that
// the tunnel forwarded, the session registry's message keeps libpq's text and adds which
// tunnel it went through and what its SSH side saw.
TEST_F(PostgresThroughTunnel, AFailureBehindTheTunnelSaysWhatTheSshSideSaw) {
  ::tavolk::testing::StalledSshServer server(
      ::tavolk::testing::StalledSshServer::StallAt::ForwardedData);
  ASSERT_TRUE(server.started());
  ssh::KnownHostsFiles files;
  files.app = std::filesystem::temp_directory_path() /
              ("tavolk-closing-forward-" + std::to_string(::getpid()) + ".known_hosts");
  std::ofstream(files.app) << server.known_hosts_line();
  // A "database" that ends every connection at once.
  ::tavolk::testing::LoopbackListener closing([](int fd, int) { ::shutdown(fd, SHUT_RDWR); });

  Runtime runtime(Runtime::Options{1, 1});
  SessionRegistry registry(runtime);
  registry.register_connector(
      std::make_shared<postgres::PostgresConnector>(TrustStore{env_or_empty("TAVOLK_TEST_CA")}));
  registry.set_tunnel_opener(
      std::make_shared<ssh::SshTunnelService>(ssh::share_known_hosts(files)));
  ConnectionConfig config = config_;
  config.port = closing.port();
  config.ssh = SshConfig{"127.0.0.1", server.port(), "u", {SshAuth::Method::Password, ""}};
  auto opened = registry.open_session(config, env_or_empty("TAVOLK_PG_SCRAM_PASSWORD"), "pw");
  std::filesystem::remove(files.app);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
  const std::string text = core_error_display(opened.error());
  const std::string tunnel = "The connection went through the SSH tunnel via u@127.0.0.1:" +
                             std::to_string(server.port()) +
                             " to localhost:" + std::to_string(closing.port()) + "; ";
  // libpq's own text comes first, naming the tunnel's local end.
  EXPECT_TRUE(text.starts_with("connection to server at \"127.0.0.1\", port ")) << text;
  EXPECT_NE(text.find(". " + tunnel), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", the SSH server closed a forwarded connection.")) << text;
}

}  // namespace
}  // namespace tavolk
