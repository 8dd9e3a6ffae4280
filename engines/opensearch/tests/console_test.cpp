// The console: the one search request it sends, its output, one search at a time, cancel,
// and the hits table it shows.
#include <gtest/gtest.h>

#include <thread>

#include "results.hpp"
#include "support.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::opensearch {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;

// Runs console input through a session against a fake server, and feeds answers straight to
// opensearch_read_hits where only the table matters. A run checks its input, takes the session's
// single search slot, sends one search and turns the answer into a statement table. Opening a
// session already costs one probe request, so the search is the last captured request and the
// counts start at one. The session has to be open before a search can run, and the search route
// must be set before it is sent.
constexpr std::string_view kStopped =
    "Stopped waiting for OpenSearch. The server request remains subject to its timeout and "
    "cancellation interval.";

// Builds an answer with count hits and a total that is a lower bound of 10000. The extra text
// lands after the hits object at the top level, so it must start with a comma. "b" is written
// before "a" so that a table which reordered the document's keys would be noticed.
std::string hits_body(int count, std::string_view extra = "") {
  std::string hits;
  for (int i = 0; i < count; ++i) {
    hits += std::string(i ? "," : "") + R"({"_index":"logs","_id":")" + std::to_string(i) +
            R"(","_score":1.5,"_source":{"b":1,"a":[true,null]}})";
  }
  return R"({"took":7,"timed_out":false,"_shards":{"total":1,"failed":0},"hits":{"total":{"value":10000,"relation":"gte"},"hits":[)" +
         hits + "]}" + std::string(extra) + "}";
}

// The input names no index, so the path /logs/_search comes from the session's scope.
TEST(ConsoleRun, SendsOneBoundedSearchAndAnswersTheConsoleShape) {
  FakeHttpServer server;
  auto session = test::open_session(server, "logs");
  ASSERT_TRUE(session);
  server.route("POST", "/logs/_search", FakeAnswer{.body = hits_body(1)});
  auto output = session->run_console(R"({"query":{"term":{"level":"error"}},"size":1})");
  ASSERT_TRUE(output) << output.error().text();

  auto request = server.requests().back();
  EXPECT_EQ(request.query,
            "cancel_after_time_interval=8s&allow_partial_search_results=false&request_cache=false&"
            "search_pipeline=_none");
  // The user's keys keep their place and the bounds are appended after them, including the "from"
  // that the input left out.
  EXPECT_EQ(request.body, R"({"query":{"term":{"level":"error"}},"size":1,"from":0,"timeout":"5s",)"
                          R"("terminate_after":10000,"track_total_hits":10000})");

  // Reads members by position because their order is part of the expected shape. The duration
  // varies from run to run, so its type is checked and not its value.
  const json::Object& out = output->as_object();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.at(0).first, "statements");
  EXPECT_EQ(out.at(1).first, "error");
  EXPECT_TRUE(out.at(1).second.is_null());
  EXPECT_EQ(out.at(2).first, "read_only");
  EXPECT_EQ(out.at(2).second, json::Value(true));
  EXPECT_EQ(out.at(3).first, "duration_ms");
  EXPECT_TRUE(out.at(3).second.is_number());
  const json::Array& statements = out.at(0).second.as_array();
  ASSERT_EQ(statements.size(), 1u);
  // One hit fills the requested size of 1 and the total is a lower bound, so has_more is true.
  // Score and total are text, and the document is a string holding JSON.
  EXPECT_EQ(json::write(statements[0]),
            R"({"columns":["index","id","score","document"],"row_count":1,)"
            R"("rows":[["logs","0","1.5","{\"b\":1,\"a\":[true,null]}"]],"truncated":false,)"
            R"("has_more":true,"total":"10000","total_relation":"gte","warnings":[],"took_ms":7})");
}

TEST(ConsoleRun, OneSearchAtATimeAndCancelStopsWaiting) {
  // The gate outlives the server, whose handler threads wait on it; it opens before the
  // server stops, also when an assertion ends the test early.
  testing::Gate held;
  FakeHttpServer server;
  struct OpenAtEnd {
    testing::Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{held};
  auto session = test::open_session(server);
  ASSERT_TRUE(session);
  server.route("POST", "/logs/_search", [&](const testing::CapturedRequest&) {
    held.wait();
    return FakeAnswer{.body = hits_body(1)};
  });

  // Idle: nothing to cancel, and the next run is not affected.
  EXPECT_TRUE(session->cancel_console());

  // Declared before the thread that assigns it, so it outlives that thread. The placeholder error
  // would show up in the text comparison if the run never stored a result.
  Result<json::Value> first = fail(CoreError::query("not run"));
  std::jthread running([&] { first = session->run_console(R"({"index":"logs"})"); });
  // Waits until the first search is inside the server's handler. Without this the second call
  // could win the slot and the test would depend on timing.
  ASSERT_TRUE(held.wait_for_arrivals(1));
  auto second = session->run_console(R"({"index":"logs"})");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "An OpenSearch search is already running");
  // A malformed input is still reported as such while a search runs.
  EXPECT_EQ(session->run_console("[]").error().text(), "Enter a JSON object");

  EXPECT_TRUE(session->cancel_console());
  // The join returns while the handler is still held, which shows that cancelling ends the wait
  // and not the server's work. It must also come before first is read, since the other thread
  // writes it.
  running.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(first.error().text(), kStopped);
  EXPECT_TRUE(session->cancel_console());  // the slot is empty again

  // The third search runs into the same handler and would be held there if the gate stayed shut.
  held.open();
  auto third = session->run_console(R"({"index":"logs"})");
  EXPECT_TRUE(third) << third.error().text();
}

// The session's limits are shortened so the test need not wait, while the message keeps its fixed
// wording of 10 seconds.
TEST(ConsoleRun, SlowSearchEndsWithTheRequestLimit) {
  FakeHttpServer server;
  auto session = test::open_session(server, std::nullopt, test::quick_limits());
  ASSERT_TRUE(session);
  server.route("POST", "/logs/_search",
               FakeAnswer{.body = hits_body(1), .delay = std::chrono::seconds(20)});
  auto output = session->run_console(R"({"index":"logs"})");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(), "OpenSearch request exceeded 10 seconds");
}

TEST(ConsoleRun, UnexpectedAnswerAndCheckFailures) {
  FakeHttpServer server;
  // Opened without a scope, so "{}" names no index anywhere and is refused before anything is
  // sent.
  auto session = test::open_session(server);
  ASSERT_TRUE(session);
  server.route("POST", "/logs/_search", FakeAnswer{.body = R"({"took":1})"});
  EXPECT_EQ(session->run_console(R"({"index":"logs"})").error().text(),
            "Unexpected OpenSearch response");
  auto refused = session->run_console("{}");
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(refused.error().text(), "Specify an index");
  EXPECT_EQ(server.requests().size(), 2u);  // the probe and the one search
}

// Stands in for the search body that was sent: the table reader takes from and size from it to
// decide whether another page exists.
json::Object body_with(std::uint64_t from, std::uint64_t size) {
  json::Object body;
  body.set("size", json::Value(size));
  body.set("from", json::Value(from));
  return body;
}

std::string hits_text(const std::string& response, const json::Object& body) {
  auto parsed = json::parse(response);
  EXPECT_TRUE(parsed);
  auto table = opensearch_read_hits(*parsed, body);
  return table ? json::write(json::Value(*table)) : table.error().text();
}

TEST(HitsTable, PagingTotalsAndWarnings) {
  json::Object page = body_with(0, 50);
  std::string more = hits_text(hits_body(50), page);
  EXPECT_NE(more.find(R"("has_more":true,"total":"10000","total_relation":"gte","warnings":[])"),
            std::string::npos);
  // The answer now holds "timed_out" twice, first false and then true, and the later one counts.
  // The page is full, yet an incomplete result offers no further page.
  std::string timed_out = hits_text(hits_body(50, R"(,"timed_out":true)"), page);
  EXPECT_NE(timed_out.find(R"("has_more":false)"), std::string::npos);
  EXPECT_NE(timed_out.find(R"("warnings":["The search timed out; these results are incomplete."])"),
            std::string::npos);
  std::string all_warnings = hits_text(
      R"({"timed_out":true,"terminated_early":true,"_shards":{"failed":2},"hits":{"hits":[]}})",
      page);
  EXPECT_EQ(all_warnings,
            R"({"columns":["index","id","score","document"],"row_count":0,"rows":[],)"
            R"("truncated":false,"has_more":false,"total":null,"total_relation":null,"warnings":[)"
            R"("The search timed out; these results are incomplete.",)"
            R"("The per-shard match limit was reached; these results are incomplete.",)"
            R"("Some shards failed; these results are incomplete."],"took_ms":null})");
  // from + size at most 9999 for another page.
  EXPECT_NE(hits_text(hits_body(50), body_with(9949, 50)).find(R"("has_more":true)"),
            std::string::npos);
  // 9950 + 50 is 10000, one past the limit, while 9949 + 50 above is 9999 and still pages. Both
  // pages are full, so the position alone makes the difference.
  EXPECT_NE(hits_text(hits_body(50), body_with(9950, 50)).find(R"("has_more":false)"),
            std::string::npos);
  // An exact total decides when the relation is "eq".
  std::string exact = R"({"hits":{"total":{"value":60,"relation":"eq"},"hits":[)";
  // Fifty hits against an exact total of 60: from 0 the page ends at 50 and more remain, from 10
  // it ends at 60 and nothing does, although both pages are full.
  for (int i = 0; i < 50; ++i) exact += std::string(i ? "," : "") + R"({"_id":"x"})";
  EXPECT_NE(hits_text(exact + "]}}", page).find(R"("has_more":true,"total":"60")"),
            std::string::npos);
  EXPECT_NE(hits_text(exact + "]}}", body_with(10, 50)).find(R"("has_more":false)"),
            std::string::npos);
  EXPECT_EQ(hits_text(R"({"took":1})", page), "Unexpected OpenSearch response");
  EXPECT_EQ(hits_text(R"({"hits":{"hits":{}}})", page), "Unexpected OpenSearch response");
}

TEST(HitsTable, CutsAtOneThousandRowsAndKeepsMissingCellsNull) {
  json::Object body = body_with(0, 1000);
  EXPECT_NE(hits_text(hits_body(1000), body).find(R"("row_count":1000,)"), std::string::npos);
  EXPECT_NE(hits_text(hits_body(1000), body).find(R"("truncated":false)"), std::string::npos);
  // The 1001st hit is dropped and flagged. Exactly 1000 hits are not marked as truncated.
  std::string cut = hits_text(hits_body(1001), body);
  EXPECT_NE(cut.find(R"("row_count":1000,)"), std::string::npos);
  EXPECT_NE(cut.find(R"("truncated":true)"), std::string::npos);
  // A numeric id is turned into the text "7". Absent fields stay null, so they can be told apart
  // from empty text.
  EXPECT_NE(
      hits_text(R"({"hits":{"hits":[{"_id":7}]}})", body).find(R"("rows":[[null,"7",null,null]])"),
      std::string::npos);
}

}  // namespace
}  // namespace tavolk::opensearch
