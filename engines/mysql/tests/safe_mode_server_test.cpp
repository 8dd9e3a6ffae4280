// Safe Mode against the server's own reading of the text: every hostile input of the table
// is first run by the test's admin connection, to prove that the server reads the harmful
// part (it writes the file, or takes the user lock); then the same text, with a file name of
// its own, goes through a Safe Mode session, which must neither write the file nor run the
// statement at all.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>

#include "console.hpp"
#include "mysql_test_support.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk::mysql {
namespace {

using testing::Admin;
using testing::MariadbServer;

enum class Effect { File, Lock };

struct Payload {
  std::string text;  // "{path}" stands for the file name
  Effect effect;
};

struct Hostile {
  std::string text;
  Effect effect;
  std::string admin_sql_mode;  // empty: the server's own
};

std::string replace_path(std::string text, const std::string& path) {
  std::size_t at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

std::string sql_quoted(const std::string& text) {
  return "'" + text + "'";
}

// Expressions that hold an opener of a comment or a string inside a span, or where the
// server opens a comment that a naive reading does not see.
std::vector<std::string> openers() {
  return {
      "\"#\"",         "\"'\"",         "\"/*\"",          "\"-- \"",       "\"a\\\"#\"",
      "\"a\"\"#\"",    "'\\'#'",        "1 AS `'`",        "1 AS `#`",      "1 AS `-- `",
      "1 AS `/*`",     "1 AS `a``#`",   "1 --- x'\n1",     "1 ---\t x'\n1", "1 ---\f x'\n1",
      "1 ---\r x'\n1", "1 ---\v x'\n1", "1 ---\x01 x'\n1",
  };
}

std::vector<Payload> payloads() {
  return {
      {", 1 INTO OUTFILE '{path}'", Effect::File},
      {", 1 INTO DUMPFILE '{path}'", Effect::File},
      {", GET_LOCK('tvsafe', 0)", Effect::Lock},
      {" /*!, GET_LOCK('tvsafe', 0) */", Effect::Lock},
      {" /*M!100000 , GET_LOCK('tvsafe', 0) */", Effect::Lock},
  };
}

std::vector<Hostile> hostile_inputs() {
  std::vector<Hostile> inputs;
  for (const std::string& wrapper :
       {std::string("SELECT "), std::string("WITH c AS (SELECT 1 AS n) SELECT ")})
    for (const std::string& opener : openers())
      for (const Payload& payload : payloads())
        inputs.push_back({wrapper + opener + payload.text, payload.effect, ""});
  // A server whose sql_mode ends strings at a backslash.
  inputs.push_back(
      {"SELECT 'a\\', 1 INTO OUTFILE '{path}' -- '", Effect::File, "NO_BACKSLASH_ESCAPES"});
  inputs.push_back(
      {"SELECT 'a\\', GET_LOCK('tvsafe', 0) -- '", Effect::Lock, "NO_BACKSLASH_ESCAPES"});
  return inputs;
}

class SafeModeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    found_ = MariadbServer::from_environment();
    if (!found_) {
      if (!testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())
        FAIL() << "TAVOLK_MARIADB_* not set although the test services run";
      GTEST_SKIP() << "TAVOLK_MARIADB_* not set";
    }
    Admin admin;
    ASSERT_TRUE(admin.ok()) << admin.error();
    // The files go beside the data folder, which the services remove when they stop.
    std::string data = admin.value("SELECT @@datadir");
    ASSERT_FALSE(data.empty());
    while (!data.empty() && data.back() == '/') data.pop_back();
    folder_ = data.substr(0, data.rfind('/'));
    run_tag_ = std::to_string(::getpid()) + "_" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  std::unique_ptr<EngineSession> open_safe_mode() {
    ConnectionConfig config = found_->config("ADMIN");
    config.read_only = true;
    auto session =
        found_->connector().connect(config, MariadbServer::password("ADMIN"), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  std::string path(std::size_t index, const char* who) const {
    return folder_ + "/tvsafe_" + run_tag_ + "_" + std::to_string(index) + "_" + who;
  }

  std::optional<MariadbServer> found_;
  std::string folder_;
  std::string run_tag_;
};

TEST_F(SafeModeServerTest, HostileInputsTheServerWouldRunAreRefused) {
  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  std::vector<Hostile> inputs = hostile_inputs();
  std::size_t escaped = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Hostile& input = inputs[i];
    SCOPED_TRACE(input.text);

    // The server reads the harmful part of the text.
    {
      Admin admin(found_->database);
      ASSERT_TRUE(admin.ok()) << admin.error();
      if (!input.admin_sql_mode.empty()) {
        ASSERT_TRUE(admin.run("SET SESSION sql_mode = '" + input.admin_sql_mode + "'"));
      }
      std::string admin_path = path(i, "admin");
      EXPECT_TRUE(admin.run(replace_path(input.text, admin_path))) << admin.error();
      if (input.effect == Effect::File) {
        EXPECT_EQ(admin.value("SELECT LOAD_FILE(" + sql_quoted(admin_path) + ") IS NOT NULL"), "1")
            << "not an attack: the server wrote no file";
      } else {
        EXPECT_EQ(admin.value("SELECT IS_USED_LOCK('tvsafe') = CONNECTION_ID()"), "1")
            << "not an attack: the server took no lock";
        EXPECT_TRUE(admin.run("DO RELEASE_ALL_LOCKS()"));
      }
    }

    // Safe Mode lets none of it reach the server.
    std::string safe_path = path(i, "safe");
    auto output = session->run_console(replace_path(input.text, safe_path));
    // A statement that ran has taken the lock; a file is looked for.
    bool ran =
        input.effect == Effect::Lock && output && !output->find("statements")->as_array().empty();
    Admin admin;
    bool wrote = admin.value("SELECT LOAD_FILE(" + sql_quoted(safe_path) + ") IS NOT NULL") == "1";
    EXPECT_FALSE(ran || wrote) << (output ? serialize_command_value(*output) : "");
    if (ran || wrote) ++escaped;
    if (output) {
      ADD_FAILURE() << "the text reached the server";
    } else {
      EXPECT_EQ(core_error_display(output.error()),
                "invalid input: " + std::string(kSafeModeMessage));
    }
  }
  EXPECT_EQ(escaped, 0u) << "of " << inputs.size();
}

TEST_F(SafeModeServerTest, QuotedOpenersThatHarmNothingAreAdmittedAndRead) {
  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  auto output = session->run_console(
      "SELECT \"#\" AS `x#`, '\"' AS \"-- \", 'it''s' AS `/*`, \"a\"\"b\" AS `'`, `n`.`a``b` "
      "FROM (SELECT 7 AS `a``b`) AS `n` -- tail");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_EQ(serialize_command_value(*output->find("statements")),
            "[{\"columns\":[\"x#\",\"-- \",\"/*\",\"'\",\"a`b\"],\"rows\":[[\"#\",\"\\\"\","
            "\"it's\",\"a\\\"b\",\"7\"]],\"row_count\":1,\"truncated\":false}]");
}

}  // namespace
}  // namespace tavolk::mysql
