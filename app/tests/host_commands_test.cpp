/*
 * Sends commands to HostCommands and checks the one reply to each, along with the effects that
 * reach its environment. The fixture stands in for the shell: a theme callback, an event emitter
 * and a quit callback record into vectors that a test reads afterwards. Its call() turns the
 * asynchronous reply into a return value by running the GLib main loop until the reply is there.
 * Separate tests cover handing a task to the main thread and turning POSIX locale names into
 * language tags.
 */
#include "shell/host_commands.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/os_info.hpp"
#include "tavolk/core/json/read.hpp"

namespace tavolk::app {
namespace {

// Keeps events in arrival order instead of delivering them, so a test can also assert that none
// was sent.
struct RecordingEmitter final : EventEmitter {
  std::vector<std::pair<std::string, json::Value>> events;
  void emit(const std::string& event, const json::Value& payload) override {
    events.emplace_back(event, payload);
  }
};

// Replies reach the page on the main thread even when the main thread, between two
// iterations of its loop, does not hold the loop's context as the other thread asks.
TEST(MainThread, ATaskFromAnotherThreadRunsOnTheLoopsThread) {
  std::thread::id ran_on;
  bool done = false;
  // The join comes before the loop runs, so run_on_main_thread must return without waiting for its
  // task; if it blocked, neither thread would go on. A task run at once on the calling thread
  // would also set done, but then the id check fails.
  std::thread([&] {
    run_on_main_thread([&] {
      ran_on = std::this_thread::get_id();
      done = true;
    });
  }).join();
  while (!done) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

class HostCommandsTest : public ::testing::Test {
 protected:
  HostCommandsTest()
      : config_(*build_configuration()),
        commands_(
            config_,
            HostEnvironment{
                [this](const std::string& label,
                       const std::optional<std::string>& theme) -> Expected<void, std::string> {
                  // A refused label is not recorded, and this text comes back as the value of the
                  // failed command.
                  if (label != "main") return fail("Window " + label + " not found");
                  themes_.push_back(theme);
                  return {};
                },
                &events_, [this](int code) { quits_.push_back(code); }, "/nonexistent/tavolk"},
            std::make_unique<Updater>(UpdaterOptions{"", "", "1.0.1", "", "/nonexistent"})) {}

  // Runs one call and waits (running the main loop) for its one reply.
  CommandOutcome call(const std::string& command, const std::string& args = "{}") {
    // The reply may come inside invoke, and then the loop is skipped, or later from a loop
    // iteration. The iteration blocks until something is ready, so a command that never replies
    // hangs the test instead of failing it.
    std::optional<CommandOutcome> outcome;
    int replies = 0;
    commands_.invoke(command, *json::parse(args), [&](CommandOutcome o) {
      ++replies;
      outcome = std::move(o);
    });
    while (!outcome) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(replies, 1);
    return *outcome;
  }

  AppConfiguration config_;
  RecordingEmitter events_;
  std::vector<std::optional<std::string>> themes_;
  std::vector<int> quits_;
  // Declared last, so it is built after and destroyed before the recorders that its environment
  // reaches by pointer or through this.
  HostCommands commands_;
};

TEST_F(HostCommandsTest, AnswersAndRefusals) {
  struct Case {
    std::string command;
    std::string args;
    bool ok;
    // The result when ok is true and the error text when it is false, so one comparison serves
    // both.
    json::Value value;
  };
  const Case cases[] = {
      {"app|version", "{}", true, "1.0.1"},
      {"app|name", "{}", true, "Tavolk"},
      {"os|family", "{}", true, "unix"},
      {"os|os_type", "{}", true, "linux"},
      {"os|exe_extension", "{}", true, ""},
      {"os|arch", "{}", true, os_arch()},
      {"menu|new", "{}", false, "menu|new is not available in this host"},
      {"opener|open_url", R"({"url":"file:///etc/passwd"})", false,
       "Not allowed to open url file:///etc/passwd"},
      {"opener|open_url", R"({"url":"https://tavolk.app","with":"firefox"})", false,
       "Opening an address with a named program is not supported"},
      {"opener|open_url", "{}", false,
       "invalid args for command opener|open_url: url must be a string"},
      {"opener|reveal_item_in_dir", R"({"paths":["relative/file.csv"]})", false,
       "The file relative/file.csv does not exist"},
      {"opener|reveal_item_in_dir", R"({"paths":[]})", false,
       "invalid args for command opener|reveal_item_in_dir: paths must hold exactly one path"},
      {"window|set_theme", R"({"label":"main","theme":"dark"})", true, nullptr},
      {"window|set_theme", R"({"label":"main","theme":null})", true, nullptr},
      {"window|set_theme", R"({"label":"main","theme":"blue"})", false,
       "invalid args for command window|set_theme: theme must be \"light\", \"dark\" or null"},
      {"window|set_theme", R"({"label":"other","theme":"dark"})", false, "Window other not found"},
      {"updater|check", "{}", false, "This build has no update feed configured."},
      {"updater|download", R"({"rid":1,"channel":"tray:select-connection"})", false,
       "invalid args for command updater|download: channel must name an updater download channel"},
      {"updater|install", R"({"rid":1})", false,
       "invalid args for command updater|install: bytesRid must be an integer"},
      {"resources|close", R"({"rid":5})", false, "The resource 5 is not held"},
  };
  for (const Case& c : cases) {
    const CommandOutcome outcome = call(c.command, c.args);
    EXPECT_EQ(outcome.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(outcome.value, c.value) << c.command << " " << c.args;
  }
  // Of the four set_theme calls only two get this far: blue fails the argument check, and the
  // window named other is refused before recording. A null theme arrives as an empty optional.
  EXPECT_EQ(themes_, (std::vector<std::optional<std::string>>{"dark", std::nullopt}));
  EXPECT_TRUE(events_.events.empty());
  EXPECT_TRUE(quits_.empty());
}

// The charset after the dot and the modifier after the at sign are dropped, and the underscore
// becomes a hyphen. C and POSIX name no language, so they give no tag.
TEST(OsInfo, LocaleTags) {
  EXPECT_EQ(bcp47_from_posix_locale("en_US.UTF-8"), "en-US");
  EXPECT_EQ(bcp47_from_posix_locale("de_DE@euro"), "de-DE");
  EXPECT_EQ(bcp47_from_posix_locale("fr"), "fr");
  EXPECT_EQ(bcp47_from_posix_locale("C.UTF-8"), std::nullopt);
  EXPECT_EQ(bcp47_from_posix_locale("POSIX"), std::nullopt);
  EXPECT_EQ(bcp47_from_posix_locale(""), std::nullopt);
}

}  // namespace
}  // namespace tavolk::app
