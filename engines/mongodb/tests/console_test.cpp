// The console against the fake server: outputs of each command kind, one run at a time,
// cancel, and the client-side time limit.
#include <future>

#include "mongo_test_support.hpp"

namespace tavolk::mongodb::testing {
namespace {

using ConsoleTest = MongoTest;

// The output without its duration, which varies.
std::string output_text(const json::Value& output) {
  // The output is const, so the change is made on a copy of its object.
  json::Object copy = output.as_object();
  // The type is checked before the value is overwritten, since the fixed 0 would otherwise hide a
  // duration of the wrong kind. The key itself stays in the text, so its place among the others is
  // still compared.
  EXPECT_TRUE(copy.find("duration_ms")->is_number());
  copy.set("duration_ms", 0);
  return text(json::Value(std::move(copy)));
}

// A count does not run as a cursor: the server's whole reply, its ok field included, becomes the
// single entry of documents.
TEST_F(ConsoleTest, CountAnswersTheServersReply) {
  start();
  server->add_collection("test", "a", numbered(5));
  MongoSession& s = connect();
  auto output = s.run_console(R"({"count":"a","query":{"x":1}})");
  ASSERT_TRUE(output.has_value()) << core_error_display(output.error());
  EXPECT_EQ(output_text(*output),
            R"({"documents":[{"n":{"$numberInt":"5"},"ok":{"$numberDouble":"1.0"}}],)"
            R"("truncated":false,"duration_ms":0,"read_only":true})");
  EXPECT_EQ(command_text(server->commands_named("count").back()),
            R"({"count":"a","query":{"x":{"$numberInt":"1"}},"maxTimeMS":{"$numberInt":"10000"}})");
}

TEST_F(ConsoleTest, FindLimitsAndTruncation) {
  start();
  server->add_collection("test", "many", numbered(150));
  server->add_collection("test", "hundred", numbered(100));
  MongoSession& s = connect();

  // Without a limit the command asks for 101 documents. The collection holds 150, so the extra one
  // exists: 100 are returned and truncated is true.
  auto many = s.run_console(R"({"find":"many"})");
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->find("documents")->as_array().size(), 100u);
  EXPECT_TRUE(many->find("truncated")->as_bool());

  // Exactly 100 documents exist, so the request for 101 finds no extra one and truncated stays
  // false. Asking for only 100 could not tell this case from the one above.
  auto hundred = s.run_console(R"({"find":"hundred"})");
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->find("documents")->as_array().size(), 100u);
  EXPECT_FALSE(hundred->find("truncated")->as_bool());

  // To a MongoDB server a limit of 0 means no limit. The console takes it as 1 instead and sends
  // 2, as the recorded command below confirms.
  auto one = s.run_console(R"({"find":"many","limit":0})");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->find("documents")->as_array().size(), 1u);
  EXPECT_TRUE(one->find("truncated")->as_bool());
  EXPECT_EQ(command_text(server->commands_named("find").back()),
            R"({"find":"many","skip":{"$numberLong":"0"},"limit":{"$numberLong":"2"},)"
            R"("batchSize":{"$numberInt":"50"},"maxTimeMS":{"$numberInt":"10000"}})");
}

TEST_F(ConsoleTest, AggregateAndExplainReachTheServerAsBuilt) {
  start();
  server->add_collection("test", "a", numbered(10));
  MongoSession& s = connect();
  // The appended stage is a $limit of 4. With 10 documents in the collection the fourth one
  // exists, so 3 are returned and the output is marked as truncated.
  auto aggregate = s.run_console(R"({"aggregate":"a","pipeline":[],"limit":3})");
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(aggregate->find("documents")->as_array().size(), 3u);
  EXPECT_TRUE(aggregate->find("truncated")->as_bool());

  auto explain = s.run_console(R"({"explain":{"find":"a","filter":{"x":1}}})");
  ASSERT_TRUE(explain.has_value());
  EXPECT_EQ(output_text(*explain),
            R"({"documents":[{"queryPlanner":{"namespace":"test"},"ok":{"$numberDouble":"1.0"}}],)"
            R"("truncated":false,"duration_ms":0,"read_only":true})");
  EXPECT_EQ(
      command_text(server->commands_named("explain").back()),
      R"({"explain":{"find":"a","filter":{"x":{"$numberInt":"1"}},"skip":{"$numberLong":"0"},)"
      R"("limit":{"$numberLong":"101"},"batchSize":{"$numberInt":"50"},"maxTimeMS":{"$numberInt":"10000"}},)"
      R"("verbosity":"queryPlanner","maxTimeMS":{"$numberInt":"10000"}})");
}

TEST_F(ConsoleTest, ServerFailuresAndRefusalsKeepTheConsoleIdle) {
  start();
  server->on("find", [](const MongoCommand&) {
    return MongoReply::error(50, "operation exceeded time limit");
  });
  MongoSession& s = connect();
  auto failed = s.run_console(R"({"find":"a"})");
  ASSERT_FALSE(failed.has_value());
  // A server error is shown with the server's own message and without the invalid input prefix
  // that the console's own refusals carry.
  EXPECT_EQ(core_error_display(failed.error()), "operation exceeded time limit");
  auto refused = s.run_console(R"({"drop":"a"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
  // Has to come after both failures. If either had left its run marked as active, this count would
  // be refused because a query is already running.
  EXPECT_TRUE(s.run_console(R"({"count":"a"})").has_value());
}

TEST_F(ConsoleTest, ExtendedJsonValuesTravelAsTheirBsonAndImpossibleValuesAreRefused) {
  start();
  server->add_collection("test", "a", numbered(1));
  MongoSession& s = connect();
  // The UUID mixes upper and lower case on purpose. Both stand for the same 16 bytes, so the
  // binary value sent is the same as for an all-lowercase one.
  ASSERT_TRUE(s.run_console(
      R"({"count":"a","query":{"u":{"$uuid":"C8EDABC3-f738-4ca3-b68d-ab92a91478a4"}}})"));
  EXPECT_EQ(command_text(server->commands_named("count").back()),
            R"({"count":"a","query":{"u":{"$binary":{"base64":"yO2rw/c4TKO2jauSqRR4pA==",)"
            R"("subType":"04"}}},"maxTimeMS":{"$numberInt":"10000"}})");

  // Code keeps a NUL it holds on its way to the server.
  ASSERT_TRUE(s.run_console(R"({"count":"a","query":{"c":{"$code":"a\u0000b","$scope":{}}}})"));
  EXPECT_EQ(command_text(server->commands_named("count").back()),
            R"({"count":"a","query":{"c":{"$code":"a\u0000b","$scope":{}}},)"
            R"("maxTimeMS":{"$numberInt":"10000"}})");

  // Taken after the accepted counts above, so the comparison after the loop covers the refused
  // inputs alone.
  const std::size_t sent = server->commands_named("count").size();
  for (const auto& [input, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"count":"a","query":{"u":{"$uuid":"c8edabc3f7384ca3b68dab92a91478a4"}}})",
            "invalid input: $uuid of field \"u\" must be a string of 32 hexadecimal digits in "
            "groups of 8, 4, 4, 4 and 12 joined by hyphens"},
           {R"({"count":"a","query":{"d":{"$date":"2024-01-01T23:59:60Z"}}})",
            "invalid input: $date of field \"d\" names a leap second, which a date cannot hold: "
            "2024-01-01T23:59:60Z"},
           {R"({"count":"a","query":{"d":{"$date":42}}})",
            "invalid input: $date must hold an ISO-8601 date or {\"$numberLong\": "
            "\"milliseconds\"}"},
       }) {
    auto refused = s.run_console(input);
    ASSERT_FALSE(refused.has_value()) << input;
    EXPECT_EQ(core_error_display(refused.error()), message);
  }
  // An unchanged number of recorded counts shows that the refusals happen before anything is sent,
  // not in answer to a server error.
  EXPECT_EQ(server->commands_named("count").size(), sent);
}

TEST_F(ConsoleTest, OneRunAtATimeAndCancelFreesTheConsoleAtOnce) {
  start();
  server->add_collection("test", "a", numbered(3));
  server->on("find", [](const MongoCommand&) { return MongoReply::never(); });
  MongoLimits limits = test_limits();
  limits.console = std::chrono::seconds(60);  // the cancel, not the limit, ends the run
  MongoSession& s = connect(limits);

  EXPECT_TRUE(s.cancel_console().has_value());  // nothing running: nothing happens

  // The run blocks until it is cancelled, so it needs its own thread. Without std::launch::async
  // the call could be deferred until get(), and the server would never see the find that the next
  // step waits for.
  auto first = std::async(std::launch::async, [&] { return s.run_console(R"({"find":"a"})"); });
  // Waits until the find has reached the server. Without this the count below could start first
  // and take the console, and the find would be the one refused.
  ASSERT_TRUE(
      tavolk::testing::eventually([&] { return server->commands_named("find").size() == 1; }));
  auto second = s.run_console(R"({"count":"a"})");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(core_error_display(second.error()), "A MongoDB query is already running");
  // A malformed input is refused as such even while a run is going on.
  auto malformed = s.run_console("{");
  // The input is parsed before the check for a running query, so the user hears about the mistake
  // and not about the other run.
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), CoreError::Kind::InvalidInput);

  EXPECT_TRUE(s.cancel_console().has_value());
  // The cancel lets this return promptly. If it did not work, get() would block until the
  // 60-second limit ended the run with a different message.
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(core_error_display(cancelled.error()),
            "Query cancelled. Server execution is bounded by maxTimeMS (10 seconds).");
  // The server still holds the abandoned find; the next request is accepted at once.
  auto next = s.run_console(R"({"count":"a"})");
  ASSERT_TRUE(next.has_value()) << core_error_display(next.error());
  EXPECT_TRUE(s.cancel_console().has_value());
}

TEST_F(ConsoleTest, ARequestWithoutAnswerEndsAtTheTimeLimit) {
  start();
  server->on("count", [](const MongoCommand&) { return MongoReply::never(); });
  MongoLimits limits = test_limits();
  // Kept short so that the test does not wait long for a reply that never comes.
  limits.console = std::chrono::milliseconds(300);
  MongoSession& s = connect(limits);
  auto output = s.run_console(R"({"count":"a"})");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(core_error_display(output.error()), "MongoDB query exceeded 15 seconds");
  // An empty optional makes the handler step aside, so the fake server answers count by itself
  // again. The run that follows shows that a timeout also leaves the console free.
  server->on("count", [](const MongoCommand&) { return std::optional<MongoReply>(); });
  EXPECT_TRUE(s.run_console(R"({"count":"a"})").has_value());
}

}  // namespace
}  // namespace tavolk::mongodb::testing
