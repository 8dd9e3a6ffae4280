// trust_host_key through the dispatcher: with the real SSH tunnel service only a key that a
// server offered in this run is written; with the test SSH server of scripts/services
// (TAVOLK_SSH_* variables) the whole round trip: unknown key refused with host_key, trusted,
// then accepted.
#include <cstdlib>

#include "fixture.hpp"

#if TAVOLK_WITH_SSH
#include "tavolk/ssh/known_hosts.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#endif

namespace tavolk::app::testing {
namespace {

class HostKeyCommandsTest : public CommandsTest {};

// The adjacent literals join into one complete trust_host_key argument object. Both tests that
// send it expect a refusal.
constexpr const char* kKey =
    R"({"key":{"host":"bastion","port":22,"algorithm":"ssh-ed25519","fingerprint":"SHA256:x",)"
    R"("key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKK0WnhtpM8RKROsMngPPLZSkGyqW+q5/rXJpRwgTI0z"}})";

// Compiled in every build, also those with SSH: this fixture rebuilds no state with a trust
// function, which SshHostKeyTest does in its SetUp.
TEST_F(HostKeyCommandsTest, WithoutTheSshModuleNothingIsTrusted) {
  initialize();
  EXPECT_EQ(call("trust_host_key", kKey).message(), "SSH tunnels are not available");
}

#if TAVOLK_WITH_SSH

class SshHostKeyTest : public CommandsTest {
 protected:
  void SetUp() override {
    // known_hosts lies in the test's profile directory, so a test can tell from that file whether
    // a key was written.
    service_ = std::make_shared<ssh::SshTunnelService>(
        ssh::share_known_hosts(ssh::KnownHostsFiles{profile_ / "known_hosts", std::nullopt}));
    sessions_->set_tunnel_opener(service_);
    auto service = service_;
    // The lambda holds its own shared_ptr to the service that also opens the tunnels, so a key
    // offered during a connect is known when trust is asked for. initialize() comes after, so that
    // it acts on the rebuilt state.
    rebuild_state(
        [service](const HostKey& key) { return ssh::trust_host_key_entry(*service, key); });
    initialize();
  }
  std::shared_ptr<ssh::SshTunnelService> service_;
};

TEST_F(SshHostKeyTest, OnlyOfferedKeysAreWritten) {
  // Nothing has connected yet, so even a key in proper form is refused.
  EXPECT_EQ(call("trust_host_key", kKey).message(),
            "invalid input: no SSH server reached as bastion:22 has offered this key since "
            "Tavolk started; connect again to see the key it offers");
  Reply garbage = call("trust_host_key",
                       R"({"key":{"host":"bastion","port":22,"algorithm":"a","fingerprint":"f",)"
                       R"("key":"not a key"}})");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(garbage.message().rfind("invalid input: not an SSH public key: ", 0), 0u)
      << garbage.message();
  EXPECT_FALSE(std::filesystem::exists(profile_ / "known_hosts"));
}

TEST_F(SshHostKeyTest, UnknownKeyTrustedThenAccepted) {
  const char* host = std::getenv("TAVOLK_SSH_HOST");
  const char* port = std::getenv("TAVOLK_SSH_PORT");
  const char* user = std::getenv("TAVOLK_SSH_PASSWORD_USER");
  const char* password = std::getenv("TAVOLK_SSH_PASSWORD_USER_PASSWORD");
  // Checked before the strings are built, since a null pointer must not reach std::string.
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    GTEST_SKIP() << "TAVOLK_SSH_* not set (scripts/services start DIR ssh)";
  }
  // The tunnel's target is the SSH server itself, which it can surely reach.
  const std::string config =
      R"({"id":"","name":"T","engine":"mongodb","environment":"local","host":"127.0.0.1",)"
      R"("port":)" +
      std::string(port) + R"(,"read_only":false,"ssh":{"host":")" + host + R"(","port":)" + port +
      R"(,"username":")" + user + R"(","auth":{"method":"password"}}})";
  // The variables are pasted into the JSON unescaped: the port must be a bare number, and a quote
  // or backslash in the password would break the arguments.
  Reply saved =
      call("save_connection", R"({"config":)" + config + R"(,"sshSecret":")" + password + R"("})");
  ASSERT_TRUE(saved.ok) << saved.text();
  const std::string id = R"({"id":")" + std::string(saved.value.find("id")->as_string()) + R"("})";

  // This refused connect is also what makes the service see the server's key; without it the trust
  // call further down would fail as in OnlyOfferedKeysAreWritten.
  Reply unknown = call("connect", id);
  ASSERT_FALSE(unknown.ok);
  const json::Value* key = unknown.value.find("host_key");
  ASSERT_TRUE(key != nullptr && key->is_object()) << unknown.text();

  // The key with another port was not offered there.
  json::Value moved = *key;
  // Only the port differs from the offer, so the refusal shows that an offer counts for its
  // address and not for the key alone.
  moved.as_object().set("port", 1);
  json::Object moved_args;
  moved_args.set("key", moved);
  EXPECT_FALSE(call_with("trust_host_key", json::Value(moved_args)).ok);
  EXPECT_FALSE(std::filesystem::exists(profile_ / "known_hosts"));

  json::Object args;
  args.set("key", *key);
  Reply trusted = call_with("trust_host_key", json::Value(args));
  ASSERT_TRUE(trusted.ok) << trusted.text();
  EXPECT_NE(read_file(profile_ / "known_hosts").find(key->find("key")->as_string()),
            std::string::npos);
  Reply connected = call("connect", id);
  ASSERT_TRUE(connected.ok) << connected.text();
  // Asserted because back() on an empty list is undefined.
  ASSERT_FALSE(mongodb_->calls().empty());
  EXPECT_EQ(mongodb_->calls().back().tunnel->host, "127.0.0.1");
  // The secret never reaches the profile.
  EXPECT_EQ(read_file(profile_ / "connections.json").find(password), std::string::npos);
}

#endif

}  // namespace
}  // namespace tavolk::app::testing
