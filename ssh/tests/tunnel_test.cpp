// The tunnel against the real OpenSSH server of scripts/services: sign-in methods, host-key
// checks and trust, time limits, and forwarding to a local echo server. Skipped without
// the TAVOLK_SSH_* variables.
#include "tavolk/ssh/tunnel_service.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "ssh_test_support.hpp"
#include "tavolk/testing/loopback_listener.hpp"

namespace tavolk::ssh {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Signs in to a real SSH server, opens tunnels through it and moves bytes to a local echo server,
// comparing errors with the exact text a user would see. SetUp gives each test its own known_hosts
// file, and service() builds a tunnel service from the paths in files_, so a test must change
// those paths before it calls service(). The config helpers choose the sign-in method, open() aims
// the tunnel at the echo server, and expect_echo() proves that a tunnel carries data. Tests that
// need a broken SSH path use the derived fixture, which puts a relay in front of the server.
class TunnelTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the tests use server_ and echo_ without
  // checking them for null.
  void SetUp() override {
    server_ = ssh_server();
    if (server_ == nullptr) {
      GTEST_SKIP() << "TAVOLK_SSH_* not set; start the server with scripts/services start DIR ssh";
    }
    echo_ = echo_server();
    // There is no user file at first; the test that needs one sets files_.user itself.
    files_ = {dir_.path() / "profile" / "known_hosts", std::nullopt};
    std::filesystem::create_directories(files_.app.parent_path());
    // A copy, because tests remove, overwrite and extend this file while the server's fixture has
    // to stay as it is for the next test.
    std::filesystem::copy_file(server_->known_hosts_hashed, files_.app);
  }

  std::shared_ptr<SshTunnelService> service(TunnelLimits limits = {}) {
    return std::make_shared<SshTunnelService>(share_known_hosts(files_), limits);
  }

  // The password is not part of the config: it goes to open() as the secret, and the key path
  // stays empty for this method.
  SshConfig password_config(const std::string& user) const {
    return SshConfig{server_->host, server_->port, user, {SshAuth::Method::Password, ""}};
  }
  SshConfig key_config(const std::string& user, const std::string& path) const {
    return SshConfig{server_->host, server_->port, user, {SshAuth::Method::Key, path}};
  }
  SshConfig agent_config(const std::string& user) const {
    return SshConfig{server_->host, server_->port, user, {SshAuth::Method::Agent, ""}};
  }
  // The form in which messages name the server: user "u" on host "h" with port 2222 gives
  // "u@h:2222".
  std::string destination(const std::string& user) const {
    return user + "@" + server_->host + ":" + std::to_string(server_->port);
  }

  Result<TunnelOpener::Opened> open(SshTunnelService& tunnels, const SshConfig& ssh,
                                    std::optional<std::string> secret) {
    return tunnels.open(ssh, std::move(secret), "127.0.0.1", echo_->port());
  }

  // One round trip through the tunnel's port.
  static void expect_echo(std::uint16_t port, const std::string& text) {
    int fd = connect_local(port);
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, text));
    EXPECT_EQ(receive_exact(fd, text.size()), text);
    ::close(fd);
  }

  const SshServer* server_ = nullptr;
  TempDir dir_;
  KnownHostsFiles files_;
  // Lives longer than the locals of a test body, so the forwarding target is still there while a
  // test's tunnels are torn down.
  std::unique_ptr<TcpServer> echo_;
};

// One table of sign-ins, each with its own secret and agent socket. A success must also carry
// data; a failure must give the message of the configured method, which shows that no other method
// was tried in its place.
TEST_F(TunnelTest, SignsInWithExactlyTheConfiguredMethod) {
  const SshServer& s = *server_;
  // Each agent makes its socket inside the folder it is given, so every agent needs a folder of
  // its own.
  std::filesystem::create_directories(dir_.path() / "a1");
  std::filesystem::create_directories(dir_.path() / "a2");
  std::filesystem::create_directories(dir_.path() / "a3");
  std::filesystem::create_directories(dir_.path() / "a4");
  Agent only_certificate(dir_.path() / "a1", {s.key_certified});
  Agent empty(dir_.path() / "a2", {});
  // The rejected key comes first, so the sign-in succeeds only if the client goes on to the next
  // key after a refusal.
  Agent second_key_works(dir_.path() / "a3", {s.key_unauthorized, s.key_agent});
  Agent refuses_to_sign(dir_.path() / "a4", {s.key_agent}, /*confirm=*/true);
  ASSERT_TRUE(only_certificate.started() && empty.started() && second_key_works.started() &&
              refuses_to_sign.started());

  // Serves twice: as a key file that does not exist and as an agent socket that does not exist.
  const std::string missing = (dir_.path() / "no-such-key").string();
  // An encrypted PKCS#8 key that no account accepts: a rejection by the server shows that it
  // was read.
  const std::string pkcs8 = (dir_.path() / "pkcs8_key").string();
  // The two PKCS#8 rows differ only in the secret. With the passphrase the message comes from the
  // server, without it the message asks for the passphrase, so the encryption is recognised in
  // this format too.
  ASSERT_EQ(
      std::system(
          ("ssh-keygen -q -t ecdsa -m PKCS8 -N 'pkcs8 passphrase' -f '" + pkcs8 + "'").c_str()),
      0);
  // For `agent`, an absent value and an empty string are different cases: the first unsets
  // SSH_AUTH_SOCK and expects "SSH_AUTH_SOCK is not set", the second sets it to "" and expects "No
  // such file or directory". The "partial success" row gives the account's own password and still
  // expects a refusal, since a password accepted as only one part of the sign-in must not count as
  // signed in.
  struct Case {
    const char* name;
    SshConfig ssh;
    std::optional<std::string> secret;
    std::optional<std::string> agent;  // SSH_AUTH_SOCK, unset when absent
    std::string expected;              // empty for success, else the start of the message
  } cases[] = {
      {"password", password_config(s.password_user), s.password_user_password, {}, ""},
      {"wrong password",
       password_config(s.password_user),
       "not-the-password",
       {},
       "The SSH server " + destination(s.password_user) + " did not accept the password for " +
           s.password_user},
      {"no password",
       password_config(s.password_user),
       std::nullopt,
       {},
       "invalid input: Enter the SSH password"},
      {"empty password",
       password_config(s.password_user),
       "",
       {},
       "invalid input: Enter the SSH password"},
      {"partial success",
       password_config(s.both_user),
       s.both_user_password,
       {},
       "The SSH server " + destination(s.both_user) + " did not accept the password for " +
           s.both_user},
      {"plain key", key_config(s.key_user, s.key_plain), std::nullopt, {}, ""},
      {"plain key ignores a passphrase", key_config(s.key_user, s.key_plain), "unused", {}, ""},
      {"encrypted key", key_config(s.key_user, s.key_encrypted), s.key_passphrase, {}, ""},
      {"encrypted key without passphrase",
       key_config(s.key_user, s.key_encrypted),
       std::nullopt,
       {},
       "invalid input: " + s.key_encrypted +
           " is protected by a passphrase. Enter it as the SSH passphrase."},
      {"encrypted key with a wrong passphrase",
       key_config(s.key_user, s.key_encrypted),
       "wrong",
       {},
       "invalid input: Could not read " + s.key_encrypted + ": "},
      {"encrypted PKCS#8 key",
       key_config(s.key_user, pkcs8),
       "pkcs8 passphrase",
       {},
       "The SSH server " + destination(s.key_user) + " did not accept the key for " + s.key_user},
      {"encrypted PKCS#8 key without passphrase",
       key_config(s.key_user, pkcs8),
       std::nullopt,
       {},
       "invalid input: " + pkcs8 +
           " is protected by a passphrase. Enter it as the SSH passphrase."},
      {"missing key file",
       key_config(s.key_user, missing),
       std::nullopt,
       {},
       "invalid input: No key file at " + missing},
      {"key file is a folder",
       key_config(s.key_user, dir_.path().string()),
       std::nullopt,
       {},
       "invalid input: Could not read " + dir_.path().string() + ": not a regular file"},
      {"unauthorized key",
       key_config(s.key_user, s.key_unauthorized),
       std::nullopt,
       {},
       "The SSH server " + destination(s.key_user) + " did not accept the key for " + s.key_user},
      {"agent", agent_config(s.key_user), "ignored", s.agent_socket, ""},
      {"agent whose second key is accepted",
       agent_config(s.key_user),
       {},
       second_key_works.socket(),
       ""},
      {"agent without SSH_AUTH_SOCK",
       agent_config(s.key_user),
       {},
       std::nullopt,
       "Could not reach ssh-agent (SSH_AUTH_SOCK is not set). Is the OpenSSH Authentication "
       "Agent service running?"},
      {"agent socket path empty",
       agent_config(s.key_user),
       {},
       "",
       "Could not reach ssh-agent (No such file or directory (os error 2)). Is the OpenSSH "
       "Authentication Agent service running?"},
      {"agent socket missing",
       agent_config(s.key_user),
       {},
       missing,
       "Could not reach ssh-agent (No such file or directory (os error 2)). Is the OpenSSH "
       "Authentication Agent service running?"},
      {"agent without keys",
       agent_config(s.key_user),
       {},
       empty.socket(),
       "ssh-agent has no keys. Add one with ssh-add."},
      // The certificate would be accepted (the server trusts its CA): it must not be offered.
      {"agent with only a certificate that would work",
       agent_config(s.key_user),
       {},
       only_certificate.socket(),
       "The SSH server " + destination(s.key_user) + " did not accept any key from ssh-agent for " +
           s.key_user},
      {"agent refusing to sign",
       agent_config(s.key_user),
       {},
       refuses_to_sign.socket(),
       "ssh-agent: the agent refused to sign with "},
  };
  // All rows share one service, so a failed sign-in must leave nothing behind that changes the
  // result of a later row.
  auto tunnels = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row and restored at the end of the iteration, so no row sees the socket of
    // the one before.
    ScopedEnv agent("SSH_AUTH_SOCK", c.agent);
    auto opened = open(*tunnels, c.ssh, c.secret);
    if (c.expected.empty()) {
      ASSERT_TRUE(opened) << core_error_display(opened.error());
      expect_echo(opened->address.port, c.name);
    } else {
      ASSERT_FALSE(opened);
      // Only the start is compared, because some messages end in a reason or key name that the
      // table leaves open, such as "Could not read <path>: ".
      EXPECT_TRUE(core_error_display(opened.error()).starts_with(c.expected))
          << core_error_display(opened.error());
    }
  }
}

TEST_F(TunnelTest, ExpandsAHomeRelativeKeyPath) {
  std::filesystem::create_directories(dir_.path() / "home" / "keys");
  std::filesystem::copy_file(server_->key_plain, dir_.path() / "home" / "keys" / "id");
  // Has to be in place before the opens, as "~" is resolved against HOME; it stays set for both of
  // them.
  ScopedEnv home("HOME", (dir_.path() / "home").string());
  auto opened = open(*service(), key_config(server_->key_user, "~/keys/id"), std::nullopt);
  ASSERT_TRUE(opened) << core_error_display(opened.error());

  // The message must name the expanded path, not "~/keys/none", so that the user sees where the
  // key was looked for.
  auto missing = open(*service(), key_config(server_->key_user, "~/keys/none"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(core_error_display(missing.error()),
            "invalid input: No key file at " + (dir_.path() / "home" / "keys" / "none").string());
}

// The account's password is accepted, but the server refuses the channel to the target. Opening
// must report that at once instead of handing out a port that cannot work.
TEST_F(TunnelTest, RefusesATunnelThatTheServerWillNotForward) {
  auto opened =
      open(*service(), password_config(server_->nofwd_user), server_->nofwd_user_password);
  ASSERT_FALSE(opened);
  std::string text = core_error_display(opened.error());
  std::string target = "127.0.0.1:" + std::to_string(echo_->port());
  // The start and the end are checked separately because the reason in brackets between them is
  // left open.
  EXPECT_TRUE(text.starts_with("The SSH server " + destination(server_->nofwd_user) +
                               " could not open a connection to " + target + " ("))
      << text;
  EXPECT_TRUE(text.ends_with("). Check that it can reach the database and allows TCP forwarding."))
      << text;
  // Zero connections at the echo server show that the refusal came from the SSH server and not
  // from the target.
  EXPECT_EQ(echo_->accepted(), 0);
}

// Follows a key through its whole path: refused as unknown, handed out with the error, trusted,
// written to the file and accepted by the next open.
TEST_F(TunnelTest, AnUnknownHostKeyCanBeTrustedAndIsThenKnown) {
  std::filesystem::remove(files_.app);
  auto tunnels = service();
  auto ssh = password_config(server_->password_user);
  auto first = open(*tunnels, ssh, server_->password_user_password);
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind(), CoreError::Kind::UnknownHostKey);
  const HostKey& offered = *first.error().host_key();
  EXPECT_EQ(offered.host, server_->host);
  EXPECT_EQ(offered.port, server_->port);
  EXPECT_EQ(offered.algorithm, "ssh-ed25519");
  EXPECT_EQ(offered.fingerprint, server_->fingerprint_ed25519);
  EXPECT_EQ(offered.key, server_->host_key_ed25519);
  // The error passed on to the user interface must carry the same key unchanged, since trusting
  // compares it with what the server offered.
  EXPECT_EQ(command_error_from(first.error()).host_key, offered);

  // A key edited on its way back is not the key the server offered.
  HostKey forged = offered;
  // Only the host differs here, and only the port below; either change alone must be enough for a
  // refusal.
  forged.host = "elsewhere.example";
  EXPECT_FALSE(trust_host_key_entry(*tunnels, forged));
  forged = offered;
  forged.port = 22;
  EXPECT_FALSE(trust_host_key_entry(*tunnels, forged));
  // Both refusals came before any write, so the file removed at the start is still absent.
  EXPECT_FALSE(std::filesystem::exists(files_.app));

  ASSERT_TRUE(trust_host_key_entry(*tunnels, offered));
  // The entry starts with a newline even in a new file, which keeps it apart from a last line that
  // has no newline of its own. For host "h" and port 2222 the file holds an empty line and then
  // "[h]:2222 type base64".
  EXPECT_EQ(read_text(files_.app), "\n[" + server_->host + "]:" + std::to_string(server_->port) +
                                       " " + offered.key + "\n");
  // Uses the same service again, so a newly trusted key has to count without building a new one.
  auto second = open(*tunnels, ssh, server_->password_user_password);
  ASSERT_TRUE(second) << core_error_display(second.error());
}

TEST_F(TunnelTest, AChangedHostKeyIsRefusedWithItsFileAndLine) {
  // SetUp has already put a file there; without overwrite_existing the copy would fail.
  std::filesystem::copy_file(server_->known_hosts_mismatch, files_.app,
                             std::filesystem::copy_options::overwrite_existing);
  auto opened =
      open(*service(), password_config(server_->password_user), server_->password_user_password);
  ASSERT_FALSE(opened);
  // The whole message is compared: the fingerprint is that of the key offered now, while the file
  // and line point at the old entry to remove.
  EXPECT_EQ(core_error_display(opened.error()),
            "The SSH host key of " + server_->host + ":" + std::to_string(server_->port) +
                " has changed (now " + server_->fingerprint_ed25519 +
                "). Tavolk will not connect until the old key is removed from " +
                files_.app.string() + ", line 1.");
  // A changed key is not passed along, so unlike an unknown key it gives the caller nothing to
  // hand to trust_host_key_entry.
  EXPECT_EQ(command_error_from(opened.error()).host_key, std::nullopt);
}

TEST_F(TunnelTest, AKnownKeyOfAnotherAlgorithmLeavesTheOfferedKeyUnknown) {
  // Only the RSA line of the plain fixture: the server's Ed25519 key is new, not changed.
  std::string plain = read_text(server_->known_hosts_plain);
  // Drops the first line: for "a\nb\n" find gives 1 and substr(2) leaves "b\n". Without a newline,
  // npos + 1 wraps to 0 and the whole text stays.
  std::string rsa_line = plain.substr(plain.find('\n') + 1);
  // Guards the fixture's line order; if the RSA line came first, it would be the one cut off and
  // the test would check something else.
  ASSERT_NE(rsa_line.find("ssh-rsa"), std::string::npos);
  write_text(files_.app, rsa_line);
  auto opened =
      open(*service(), password_config(server_->password_user), server_->password_user_password);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::UnknownHostKey);
}

TEST_F(TunnelTest, TheUsersOwnKnownHostsFileCounts) {
  std::filesystem::remove(files_.app);
  // Set before service(), which takes its paths from files_. With the app file removed, only this
  // file can vouch for the server.
  files_.user = server_->known_hosts_plain;
  auto tunnels = service();
  ASSERT_TRUE(
      open(*tunnels, password_config(server_->password_user), server_->password_user_password));
  // Trusting a key the user's file already holds writes nothing.
  HostKey key{server_->host, server_->port, "ssh-ed25519", server_->fingerprint_ed25519,
              server_->host_key_ed25519};
  // Succeeds without a write: the app file, removed above, must not come back.
  ASSERT_TRUE(trust_host_key_entry(*tunnels, key));
  EXPECT_FALSE(std::filesystem::exists(files_.app));
}

TEST_F(TunnelTest, ReportsUnreachableAndSilentServers) {
  const tavolk::testing::RefusingPort refusing;
  const std::uint16_t closed_port = refusing.port();

  auto silent = silent_server();
  // Serving returns at once, and the server closes a connection when serving ends, so the client
  // is dropped before any SSH greeting.
  auto closing = std::make_unique<TcpServer>([](int) {});
  TunnelLimits quick;
  // The silent server never sends a byte, so its row ends only when this limit runs out; 300 ms
  // keeps the test short.
  quick.handshake = milliseconds(300);
  auto tunnels = service(quick);
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;  // start of the message
  } cases[] = {
      {"127.0.0.1", closed_port,
       "Could not reach the SSH server u@127.0.0.1:" + std::to_string(closed_port) +
           ": Connection refused (os error 111)"},
      {"nowhere.invalid", 22,
       "Could not reach the SSH server u@nowhere.invalid: failed to look up address "
       "information: "},
      {"127.0.0.1", silent->port(),
       "The SSH server u@127.0.0.1:" + std::to_string(silent->port()) + " did not answer"},
      {"127.0.0.1", closing->port(),
       "The SSH server u@127.0.0.1:" + std::to_string(closing->port()) +
           " closed the connection before signing in. It may be refusing this address for a "
           "while after failed sign-ins; try again in a minute."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The made-up user and password do not matter, because each row fails before the sign-in
    // starts.
    auto opened = tunnels->open(SshConfig{c.host, c.port, "u", {SshAuth::Method::Password, ""}},
                                "secret", "127.0.0.1", echo_->port());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
    EXPECT_TRUE(core_error_display(opened.error()).starts_with(c.expected))
        << core_error_display(opened.error());
  }
}

TEST_F(TunnelTest, ForwardsManyConnectionsAtOnceThroughOneSession) {
  // The temporary service is gone once this statement ends, while the tunnel is used until the end
  // of the test: an open tunnel must not depend on the service that made it.
  auto opened =
      open(*service(), password_config(server_->password_user), server_->password_user_password);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  EXPECT_EQ(opened->address.host, "127.0.0.1");
  EXPECT_NE(opened->address.port, 0);

  constexpr int kConnections = 8;
  constexpr std::size_t kBytes = 1 << 20;
  std::vector<std::thread> clients;
  // Both vectors have their full size before the first thread starts, and each thread touches only
  // its own elements, so no lock is needed.
  std::vector<std::string> received(kConnections);
  std::vector<std::string> sent(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    sent[i].resize(kBytes);
    // A pattern that differs between connections at every position, so crossed streams are
    // noticed: byte 9 is 279 & 0xff = 23 on connection 0 and 24 on connection 1.
    for (std::size_t j = 0; j < kBytes; ++j) sent[i][j] = char((j * 31 + std::size_t(i)) & 0xff);
    clients.emplace_back([&, i] {
      int fd = connect_local(opened->address.port);
      // Leaves received[i] empty, which the comparison after the joins reports as a failure of
      // this connection.
      if (fd < 0) return;
      // Writes on one thread while reading on this one, so neither side stalls the other.
      std::thread writer([&] { send_all(fd, sent[i]); });
      received[i] = receive_exact(fd, kBytes);
      // Has to come before the close, as the writer still uses fd, and before the thread object
      // goes away, since destroying a joinable thread ends the program.
      writer.join();
      ::close(fd);
    });
  }
  for (auto& client : clients) client.join();
  // Compares with == inside EXPECT_TRUE so that a failure prints the connection's number and not
  // two strings of 1 MiB.
  for (int i = 0; i < kConnections; ++i) EXPECT_TRUE(received[i] == sent[i]) << "connection " << i;
  // One more for the test channel that proved the path when the tunnel opened.
  EXPECT_EQ(echo_->accepted(), kConnections + 1);
}

TEST_F(TunnelTest, ADatabaseThatClosesFirstEndsOnlyItsOwnConnection) {
  // Sends three bytes and returns, which closes the connection from the database's side.
  auto greeter = std::make_unique<TcpServer>([](int fd) { send_all(fd, "bye"); });
  auto tunnels = service();
  auto opened = tunnels->open(password_config(server_->password_user),
                              server_->password_user_password, "127.0.0.1", greeter->port());
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  // The second round shows that the end of the first connection left the tunnel and its port
  // working.
  for (int round = 0; round < 2; ++round) {
    int fd = connect_local(opened->address.port);
    ASSERT_GE(fd, 0);
    // Asks for more than the three bytes sent, so the call returns only when the end of data has
    // come through the tunnel as well.
    EXPECT_EQ(receive_exact(fd, 10), "bye");  // then end of data
    ::close(fd);
  }
}

TEST_F(TunnelTest, ReleasingTheHandleClosesThePortAndItsConnections) {
  auto opened =
      open(*service(), password_config(server_->password_user), server_->password_user_password);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  std::uint16_t port = opened->address.port;
  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  // A full round trip first, so that the connection is known to be forwarded before the handle
  // goes; a later end can then be put down to the release.
  ASSERT_TRUE(send_all(fd, "ping"));
  ASSERT_EQ(receive_exact(fd, 4), "ping");

  opened->handle.reset();
  // Checked at once, without waiting: the port has to be closed by the time the reset returns.
  EXPECT_LT(connect_local(port), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  char byte;
  // Accepts both an orderly end (0) and a reset (-1).
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // the forwarded connection was closed too
  ::close(fd);
}

// Puts a relay between the tunnel and the SSH server, so that a test can break or freeze the path
// while the server itself keeps running.
class RelayedTunnelTest : public TunnelTest {
 protected:
  // A tunnel whose SSH connection runs through `relay`, with the server's keys trusted
  // for the relay's port.
  Result<TunnelOpener::Opened> open_through(Relay& relay, TunnelLimits limits) {
    // Known hosts are looked up by host and port, and the relay's port is not the server's, so the
    // entries made by SetUp would not match.
    std::string lookup = "[" + server_->host + "]:" + std::to_string(relay.port());
    write_text(files_.app, lookup + " " + server_->host_key_ed25519 + "\n" + lookup + " " +
                               server_->host_key_rsa + "\n");
    tunnels_ = service(limits);
    SshConfig ssh = password_config(server_->password_user);
    ssh.port = relay.port();
    return tunnels_->open(ssh, server_->password_user_password, "127.0.0.1", echo_->port());
  }
  // Keeps the service for the rest of the test, after open_through() has returned.
  std::shared_ptr<SshTunnelService> tunnels_;
};

TEST_F(RelayedTunnelTest, ALostSshConnectionClosesThePort) {
  Relay relay(server_->port);
  auto opened = open_through(relay, {});
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  expect_echo(opened->address.port, "before");
  relay.cut();
  // The tunnel learns of the loss on its own side, some time after the cut, so the port is given
  // up to 10 seconds to close.
  EXPECT_TRUE(becomes_refused(opened->address.port, 10));
}

TEST_F(RelayedTunnelTest, UnansweredKeepAlivesDropTheConnection) {
  Relay relay(server_->port);
  TunnelLimits limits;
  // At 100 ms, the 600 ms pause below spans about six keep-alives, enough for unanswered ones to
  // show.
  limits.keepalive_interval = milliseconds(100);
  auto opened = open_through(relay, limits);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  // Answered keep-alives keep an idle tunnel open.
  std::this_thread::sleep_for(milliseconds(600));
  expect_echo(opened->address.port, "still there");
  // The TCP connections stay open and only the bytes stop, so the missing replies are the one sign
  // that the server is out of reach.
  relay.freeze();
  EXPECT_TRUE(becomes_refused(opened->address.port, 10));
}

// Turns libssh's logging up as far as it goes, sends standard error into a pipe during a good and
// a failed sign-in, and expects the pipe to stay empty.
TEST_F(TunnelTest, LibsshLogsNothingWhateverItsLevel) {
  ssh_set_log_level(SSH_LOG_FUNCTIONS);
  // Keeps the real standard error, which is put back after the two opens so that test output
  // appears again.
  int saved = ::dup(STDERR_FILENO);
  int captured[2];
  ASSERT_EQ(::pipe(captured), 0);
  ::dup2(captured[1], STDERR_FILENO);
  auto opened =
      open(*service(), password_config(server_->password_user), server_->password_user_password);
  // The assignment also releases the first tunnel, so its closing is captured along with the
  // rejected sign-in. Neither result is asserted here, since an early return would leave standard
  // error redirected.
  opened = open(*service(), password_config(server_->password_user), "wrong");
  ::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(captured[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  // Reading ends only when no write end of the pipe is left, so standard error must be restored
  // and captured[1] closed first; otherwise this loop would wait forever.
  while ((n = ::read(captured[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, std::size_t(n));
  ::close(captured[0]);
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace tavolk::ssh
