// redis-cli, the official client, reads the fake RESP server's frames, so the fake cannot
// share a misreading with our own reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tavolk/testing/fake_resp_server.hpp"

namespace tavolk::redis {
namespace {

namespace fake = tavolk::testing::resp;
using tavolk::testing::FakeRespServer;

// Only stdout is captured, so callers append 2>&1; if popen fails the result is empty, which the
// comparisons below reject.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

TEST(FakeRespServerPeerTest, RedisCliReadsItsFrames) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        // The -3 option makes redis-cli open with HELLO 3, so this needs a map reply before the
        // tested command.
        if (command[0] == "HELLO") return fake::map({fake::simple("server"), fake::simple("fake")});
        // The double is a handwritten RESP3 frame, nested to show that the array's end is found.
        if (command[0] == "MAPPY")
          return fake::map({fake::simple("k"),
                            fake::array({fake::integer(1), ",1.5\r\n", fake::bulk("two words")})});
        if (command[0] == "SETTY") return fake::set({fake::bulk("a"), fake::null_bulk()});
        if (command[0] == "NESTED") return fake::array({fake::array({fake::error("ERR deep")})});
        return fake::error("ERR unknown command");
      });
  std::string cli = "redis-cli -3 -h 127.0.0.1 -p " + std::to_string(server.port()) + " ";
  // Into a pipe redis-cli prints raw text: a space between key and value, a newline between array
  // elements.
  EXPECT_EQ(run(cli + "MAPPY 2>&1"), "k 1\n1.5\ntwo words\n");
  // The null prints as nothing, leaving an empty second line.
  EXPECT_EQ(run(cli + "SETTY 2>&1"), "a\n\n");
  EXPECT_EQ(run(cli + "NESTED 2>&1"), "ERR deep\n\n");
  // Stops here if nothing was recorded, since front() on an empty vector is undefined.
  ASSERT_FALSE(server.commands_named("MAPPY").empty());
  EXPECT_EQ(server.commands_named("MAPPY").front(), std::vector<std::string>{"MAPPY"});
}

}  // namespace
}  // namespace tavolk::redis
