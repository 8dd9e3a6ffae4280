// The console against a Redis of the test's own, for what the shared server of the test
// services must not go through: a restart with other rename-command lines, a full
// maxclients, and every script that keeps the server busy (the tests that share the server
// would be told BUSY meanwhile).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client.hpp"
#include "console.hpp"
#include "redis_test_support.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/loopback_listener.hpp"

extern char** environ;

namespace tavolk::redis {
namespace {

// A redis-server child on 127.0.0.1 with the given configuration lines, stopped (and its
// folder removed) with the object.
class OwnRedis {
 public:
  explicit OwnRedis(const std::vector<std::string>& lines, std::uint16_t port = 0) {
    char folder[] = "/tmp/tavolk-redis-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    // A port the system just handed out and took back; a start that loses it to another
    // program picks the next one (a fixed port is the restart's, kept on purpose).
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = port != 0 ? port : free_port();
      if (launch(lines)) return;
      if (port != 0) break;
    }
    throw std::runtime_error("redis-server did not start");
  }
  ~OwnRedis() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }
  RespSettings settings() const { return RespSettings{"127.0.0.1", port_}; }
  std::shared_ptr<RespConnection> connect() const {
    auto opened = RespConnection::open(settings(), {});
    if (!opened) ADD_FAILURE() << "connection to the own server: " << opened.error().text;
    return opened ? *opened : nullptr;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  bool launch(const std::vector<std::string>& lines) {
    const std::string conf = dir_ + "/redis.conf";
    {
      std::ofstream out(conf);
      out << "bind 127.0.0.1\nport " << port_ << "\ndir " << dir_
          << "\nsave \"\"\nappendonly no\ndaemonize no\nlogfile " << dir_ << "/redis.log\n";
      for (const auto& line : lines) out << line << "\n";
    }
    std::vector<char*> argv{const_cast<char*>("redis-server"), const_cast<char*>(conf.c_str()),
                            nullptr};
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    bool ended = false;
    bool up = tavolk::testing::eventually([&] {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;  // it ended: the port was taken
      if (ended) return true;
      auto opened = RespConnection::open(settings(), {});
      return opened && (*opened)->command({"PING"}).has_value();
    });
    if (up && !ended) return true;
    if (ended) pid_ = -1;
    stop();
    return false;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Passes bytes both ways between a client and `target`, so that a test can count the
// connections a session opens (each one a number of the listener). With `reconnect` it does
// what pooling proxies do when their server goes away: the client's socket stays open, and
// the client's next bytes go out on a new connection to `target`.
class Proxy {
 public:
  explicit Proxy(std::uint16_t target, bool reconnect = false)
      : listener_([target, reconnect](int fd, int) { relay(fd, target, reconnect); }) {}
  std::uint16_t port() const { return listener_.port(); }
  int connections() const { return listener_.connections(); }

 private:
  static int dial(std::uint16_t target) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return server;
    ::close(server);
    return -1;
  }

  static void relay(int client, std::uint16_t target, bool reconnect) {
    int server = dial(target);
    char buffer[16384];
    bool open = server >= 0;
    while (open) {
      // A closed server side is -1, which poll passes over.
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const bool from_client = i == 0;
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 && !from_client && reconnect) {
          ::close(server);
          server = -1;
          continue;
        }
        if (n > 0 && from_client && server < 0)
          tavolk::testing::eventually([&] { return (server = dial(target)) >= 0; });
        const int to = from_client ? server : client;
        if (n <= 0 || to < 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
          open = false;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    if (server >= 0) ::close(server);
  }

  tavolk::testing::LoopbackListener listener_;
};

std::string reply_text_of(const json::Value& output, std::size_t i) {
  json::Writer writer;
  writer.value(*output.find("results")->as_array().at(i).find("reply"));
  return writer.take();
}

json::Value run(RedisSessionState& session, const std::string& input) {
  auto output = redis_run_console(session, input);
  EXPECT_TRUE(output) << core_error_display(output.error());
  return output ? std::move(*output) : json::Value(json::Object{});
}

std::size_t results_of(const json::Value& output) {
  const json::Value* results = output.find("results");
  return results ? results->as_array().size() : 0;
}

// A verdict describes the server the console connection reached: once that server is
// restarted with other rename-command lines, the line allowed before is asked about again
// and refused, and the key it would now delete (or write) is left alone.
TEST(RedisOwnInstanceTest, ARestartWithOtherRenamesRefusesTheLineAllowedBefore) {
  TAVOLK_REQUIRE_REDIS(shared);
  (void)shared;
  struct Case {
    const char* line;
    std::vector<std::string> renames;
    const char* refusal;
  } cases[] = {
      {"GET important",
       {"rename-command GET \"\"", "rename-command DEL GET"},
       "GET can change data or the server. Safe Mode runs read commands only."},
      {"GET fresh value",
       {"rename-command GET \"\"", "rename-command SET GET"},
       "GET can change data or the server. Safe Mode runs read commands only."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto plain = std::make_unique<OwnRedis>(std::vector<std::string>{});
    const std::uint16_t port = plain->port();
    ASSERT_TRUE(plain->connect()->command({"SET", "important", "kept"}));
    RedisSessionState session;
    session.client = plain->settings();
    session.read_only = true;
    json::Value before = run(session, c.line);
    ASSERT_EQ(results_of(before), 1u);
    EXPECT_EQ(reply_text_of(before, 0).find("refused"), std::string::npos)
        << reply_text_of(before, 0);

    plain.reset();
    OwnRedis renamed(c.renames, port);
    auto admin = renamed.connect();
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->command({"MSET", "important", "kept"}));  // SET may be renamed
    // The old console connection learns that its server went when it next sends: that run
    // stops there, and the next one opens a new connection.
    json::Value gone = run(session, c.line);
    ASSERT_EQ(results_of(gone), 1u);
    EXPECT_NE(reply_text_of(gone, 0).find("The console reconnects on the next run."),
              std::string::npos)
        << reply_text_of(gone, 0);
    json::Value after = run(session, c.line);
    ASSERT_EQ(results_of(after), 1u);
    EXPECT_EQ(reply_text_of(after, 0),
              std::string(R"({"type":"refused","value":")") + c.refusal + "\"}");
    auto exists = admin->command({"EXISTS", "important", "fresh"});
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->integer, 1);
  }
}

// Behind a proxy that reconnects to its server, a restart keeps the console's socket open.
// The verdicts go with the server's run_id, so the line allowed before is asked about again
// on the restarted server (after a first line, which always is), refused there, and the keys
// it would delete or write are left alone. The run_id is asked only of a name that the
// server's table reports as INFO: under INFO renamed, the probe would delete a key.
TEST(RedisOwnInstanceTest, BehindAReconnectingProxyARestartWithOtherRenamesRefusesTheLine) {
  TAVOLK_REQUIRE_REDIS(shared);
  (void)shared;
  const std::string kept = R"({"type":"string","value":"kept","binary":false,"bytes":4})";
  auto writes = [](const char* name) {
    return std::string(R"({"type":"refused","value":")") + name +
           R"( can change data or the server. Safe Mode runs read commands only."})";
  };
  struct Case {
    const char* line;
    std::vector<std::string> renames;
    std::string after;  // the line's reply after the restart
  } cases[] = {
      {"GET important", {"rename-command GET \"\"", "rename-command DEL GET"}, writes("GET")},
      {"GET fresh value", {"rename-command GET \"\"", "rename-command SET GET"}, writes("GET")},
      {"TYPE important", {"rename-command TYPE \"\"", "rename-command DEL TYPE"}, writes("TYPE")},
      // No INFO to read a run_id from: no verdict of before is used.
      {"GET important",
       {"rename-command INFO \"\"", "rename-command GET \"\"", "rename-command DEL GET"},
       writes("GET")},
      {"GET important", {"rename-command INFO \"\"", "rename-command DEL INFO"}, kept},
  };
  for (const Case& c : cases) {
    std::string trace = c.line;
    for (const auto& rename : c.renames) trace += ", " + rename;
    SCOPED_TRACE(trace);
    const std::string input = std::string("PING\n") + c.line;
    auto plain = std::make_unique<OwnRedis>(std::vector<std::string>{});
    const std::uint16_t port = plain->port();
    Proxy proxy(port, /*reconnect=*/true);
    // The oracle, straight to the server: MSET and MGET are under no rename here.
    auto seed = [](RespConnection& admin) {
      ASSERT_TRUE(admin.command({"MSET", "important", "kept", "server", "kept"}));
    };
    auto check = [](RespConnection& admin) {
      auto values = admin.command({"MGET", "important", "server", "fresh"});
      ASSERT_TRUE(values) << values.error().text;
      ASSERT_EQ(values->items.size(), 3u);
      EXPECT_EQ(values->items[0].text, "kept");
      EXPECT_EQ(values->items[1].text, "kept");
      EXPECT_EQ(values->items[2].kind, RespValue::Kind::Null);
    };
    seed(*plain->connect());
    RedisSessionState session;
    session.client = RespSettings{"127.0.0.1", proxy.port()};
    session.read_only = true;
    json::Value before = run(session, input);
    ASSERT_EQ(results_of(before), 2u);
    EXPECT_EQ(reply_text_of(before, 1).find("refused"), std::string::npos)
        << reply_text_of(before, 1);
    check(*plain->connect());

    plain.reset();
    OwnRedis renamed(c.renames, port);
    auto admin = renamed.connect();
    ASSERT_TRUE(admin);
    seed(*admin);
    json::Value after = run(session, input);
    ASSERT_EQ(results_of(after), 2u);
    EXPECT_EQ(reply_text_of(after, 0), R"({"type":"status","value":"PONG"})");
    EXPECT_EQ(reply_text_of(after, 1), c.after);
    check(*admin);
    EXPECT_EQ(proxy.connections(), 1);  // the console's socket stayed open over the restart
  }
}

// A script that never ends on a server whose client slots are all taken: the console keeps
// trying for a connection of its own until its limit has passed once more, and ends the
// script as soon as another client leaves; when none leaves, the line says what still runs
// and how to end it.
// A script that never ends would keep the server busy for every client after the console
// gave up on it; the console ends it before it lets go. The line that times out may be the
// script itself, or the EXEC of a transaction holding one, which names no script. (Safe Mode
// runs no script.)
TEST(RedisOwnInstanceTest, AScriptTheConsoleGaveUpOnIsEnded) {
  TAVOLK_REQUIRE_REDIS(shared);
  (void)shared;
  // Other clients are told BUSY (and SCRIPT KILL is taken) once a script ran 10 ms.
  OwnRedis server({"busy-reply-threshold 10"});
  struct Case {
    const char* input;
    std::size_t timed_out;  // the line that got no reply, the last one run
  } cases[] = {
      {"EVAL_RO \"while true do end\" 0\nPING", 0},
      {"MULTI\nEVAL \"while true do end\" 0\nEXEC\nPING", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RedisSessionState session;
    session.client = server.settings();
    session.options.console_reply_limit = std::chrono::milliseconds(200);
    json::Value output = run(session, c.input);
    ASSERT_EQ(results_of(output), c.timed_out + 1);
    EXPECT_EQ(reply_text_of(output, c.timed_out),
              R"({"type":"error","value":"no reply from the server within 200 milliseconds. )"
              R"(The console ended the script with SCRIPT KILL. The console reconnects on the )"
              R"(next run."})");
    // Another client is answered at once, not told BUSY: one PING within five seconds.
    auto other = RespConnection::open(server.settings(),
                                      {std::chrono::seconds(10), std::chrono::seconds(5)});
    ASSERT_TRUE(other) << other.error().text;
    auto pong = (*other)->command({"PING"});
    ASSERT_TRUE(pong) << pong.error().text;
    EXPECT_EQ(pong->text, "PONG");
    EXPECT_EQ(reply_text_of(run(session, "PING"), 0), R"({"type":"status","value":"PONG"})");
  }
}

// Safe Mode runs no script, so a script that keeps the server busy after a Safe Mode line
// timed out is another client's: the console leaves it running.
TEST(RedisOwnInstanceTest, SafeModeLeavesAnotherClientsScriptRunning) {
  TAVOLK_REQUIRE_REDIS(shared);
  (void)shared;
  OwnRedis server({"busy-reply-threshold 10"});
  auto admin = server.connect();
  ASSERT_TRUE(admin);
  RedisSessionState session;
  session.client = server.settings();
  session.read_only = true;
  session.options.console_reply_limit = std::chrono::milliseconds(1000);
  ASSERT_EQ(results_of(run(session, "PING")), 1u);
  std::promise<json::Value> ran;
  std::thread console(
      [&] { ran.set_value(run(session, "XREAD BLOCK 0 STREAMS tavolk:no-stream $")); });
  // The other client's script starts once the console's XREAD waits on the server.
  bool blocked = false;
  for (int i = 0; i < 1000 && !blocked; ++i) {
    auto list = admin->command({"CLIENT", "LIST"});
    ASSERT_TRUE(list);
    blocked = list->text.find("name=Tavolk-console") != std::string::npos &&
              list->text.find("cmd=xread") != std::string::npos;
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(blocked);
  auto other =
      RespConnection::open(server.settings(), {std::chrono::seconds(10), std::chrono::seconds(30)});
  ASSERT_TRUE(other) << other.error().text;
  std::promise<RespResult<RespValue>> script;
  std::thread runner([&] {
    script.set_value((*other)->command({"EVAL", "while true do end", "0"}));
  });

  json::Value output = ran.get_future().get();
  console.join();
  ASSERT_EQ(results_of(output), 1u);
  EXPECT_EQ(reply_text_of(output, 0),
            R"({"type":"error","value":"no reply from the server within 1 second. The console )"
            R"(reconnects on the next run."})");
  // Still running: the server takes this SCRIPT KILL, and the script's client is told so.
  auto kill = admin->command({"SCRIPT", "KILL"});
  EXPECT_TRUE(kill) << kill.error().text;
  if (!kill) (void)admin->command({"SCRIPT", "KILL"});
  runner.join();
  auto answer = script.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("Script killed"), std::string::npos) << answer.error().text;
}

TEST(RedisOwnInstanceTest, ABusyScriptOnAFullServerIsEndedOnceASlotFrees) {
  TAVOLK_REQUIRE_REDIS(shared);
  (void)shared;
  for (bool slot_frees : {true, false}) {
    SCOPED_TRACE(slot_frees ? "a client leaves" : "no client leaves");
    OwnRedis server({"busy-reply-threshold 10"});
    Proxy proxy(server.port());
    auto admin = server.connect();
    ASSERT_TRUE(admin);
    RedisSessionState session;
    session.client = RespSettings{"127.0.0.1", proxy.port()};
    session.options.console_reply_limit = std::chrono::milliseconds(1500);
    ASSERT_EQ(results_of(run(session, "PING")), 1u);  // the console connection is open
    ASSERT_EQ(proxy.connections(), 1);
    // The admin, the console and one more: the server is full.
    ASSERT_TRUE(admin->command({"CONFIG", "SET", "maxclients", "3"}));
    auto filler = server.connect();
    ASSERT_TRUE(filler);

    std::promise<json::Value> answered;
    std::thread console(
        [&] { answered.set_value(run(session, "EVAL \"while true do end\" 0\nPING")); });
    if (slot_frees) {
      // The console's first try for a connection of its own was turned away.
      EXPECT_TRUE(tavolk::testing::eventually([&] { return proxy.connections() >= 2; }));
      filler->close();
    }
    console.join();
    json::Value output = answered.get_future().get();
    ASSERT_EQ(results_of(output), 1u);
    if (slot_frees) {
      EXPECT_EQ(reply_text_of(output, 0),
                R"({"type":"error","value":"no reply from the server within 1500 milliseconds. )"
                R"(The console ended the script with SCRIPT KILL. The console reconnects on the )"
                R"(next run."})");
    } else {
      // The reason in brackets is the server's "max number of clients reached", or the
      // reset of a connection it closed before that answer could be read.
      const std::string text = reply_text_of(output, 0);
      EXPECT_TRUE(text.starts_with(
          R"({"type":"error","value":"no reply from the server within 1500 milliseconds. )"
          R"(A script or function may still be running on the server: the console could )"
          R"(not ask it on a connection of its own ()"))
          << text;
      EXPECT_TRUE(text.ends_with(
          R"(). End it with SCRIPT KILL or FUNCTION KILL, or with SHUTDOWN NOSAVE if it has )"
          R"(written. The console reconnects on the next run."})"))
          << text;
      auto killed = admin->command({"SCRIPT", "KILL"});
      ASSERT_TRUE(killed) << killed.error().text;
    }
    // Every client is answered again, not told BUSY.
    ASSERT_TRUE(admin->command({"CONFIG", "SET", "maxclients", "100"}));
    auto other = server.connect();
    ASSERT_TRUE(other);
    auto pong = other->command({"PING"});
    ASSERT_TRUE(pong) << pong.error().text;
    EXPECT_EQ(pong->text, "PONG");
  }
}

// With COMMAND taken away by the server's ACL, Safe Mode cannot check anything, not even
// PING (which the server may run as another command): each line is refused with the server's
// own reason after Safe Mode's.
TEST(RedisOwnInstanceTest, AnAclWithoutCommandRefusesWithTheServersReason) {
  TAVOLK_REQUIRE_REDIS(shared);
  (void)shared;
  OwnRedis server({"user nocommand on >secret ~* &* +@all -command"});
  RedisSessionState session;
  session.client = server.settings();
  session.client.username = "nocommand";
  session.client.password = "secret";
  session.read_only = true;
  json::Value output = run(session, "PING\nGET k");
  ASSERT_EQ(results_of(output), 2u);
  EXPECT_EQ(reply_text_of(output, 0),
            R"({"type":"refused","value":"Could not look up PING; Safe Mode only runs commands )"
            R"(it can check. NOPERM this user has no permissions to run the 'command|info' )"
            R"(command"})");
  EXPECT_NE(reply_text_of(output, 1).find("Could not look up GET"), std::string::npos);
}

}  // namespace
}  // namespace tavolk::redis
