#include <thread>

#include "console.hpp"
#include "qdrant_test_support.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::qdrant {
namespace {

using namespace testing;

std::string check(std::string_view input, std::optional<std::string> scope = {}) {
  auto request = qdrant_check_console(input, scope);
  if (!request) {
    EXPECT_EQ(request.error().kind(), CoreError::Kind::InvalidInput);
    return request.error().text();
  }
  return request->collection + " " + request->operation + " " + text(request->body);
}

TEST(QdrantConsoleCheck, RefusesAndAcceptsInputs) {
  const std::string query_shape =
      "query must be a finite vector, {indices, values}, or a point ID. Inference and arbitrary "
      "query objects are not supported.";
  const std::string params = "Supported params: exact (boolean), hnsw_ef (1–10000)";
  const std::string ids = "ids must contain 1–1000 numeric or UUID point IDs";
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"[1]", "Enter a JSON object"},
      {R"({"operation":"scroll"})", "Specify collection"},
      {R"({"collection":5,"operation":"scroll"})", "Specify collection"},
      {R"({"collection":"a/b","operation":"scroll"})",
       "Choose a collection name without path separators"},
      {R"({"collection":"c"})", "Specify operation: query, scroll, count or retrieve"},
      {R"({"collection":"c","operation":"delete"})",
       "Qdrant is read-only: use query, scroll, count or retrieve"},
      {R"({"collection":"c","operation":"Scroll"})",
       "Qdrant is read-only: use query, scroll, count or retrieve"},
      {R"({"collection":"c","operation":"count","limit":5})", "Unsupported field: limit"},
      // Taking "collection" out moves the last member into its place.
      {R"({"collection":"c","operation":"scroll","first":1,"second":2})",
       "Unsupported field: second"},
      {R"({"collection":"c","operation":"scroll"})",
       R"(c scroll {"limit":100,"with_payload":true,"with_vector":false})"},
      {R"({"collection":"c","operation":"count"})", R"(c count {"exact":false})"},
      {R"({"collection":"c","operation":"count","filter":[]})", "filter must be a JSON object"},
      {R"({"collection":"c","operation":"scroll","limit":0})", "limit must be between 1 and 1000"},
      {R"({"collection":"c","operation":"scroll","limit":1001})",
       "limit must be between 1 and 1000"},
      {R"({"collection":"c","operation":"scroll","limit":10.5})",
       "limit must be between 1 and 1000"},
      {R"({"collection":"c","operation":"scroll","limit":"5"})",
       "limit must be between 1 and 1000"},
      {R"({"collection":"c","operation":"scroll","limit":1000})",
       R"(c scroll {"limit":1000,"with_payload":true,"with_vector":false})"},
      {R"({"collection":"c","operation":"scroll","with_vector":1})",
       "with_vector must be true or false"},
      {R"({"collection":"c","operation":"count","exact":"yes"})", "exact must be true or false"},
      {R"({"collection":"c","operation":"query"})",
       "query requires a vector, sparse vector or existing point ID; use scroll to browse"},
      {R"({"collection":"c","operation":"query","query":{"indices":[1],"values":[0.5,0.5]}})",
       query_shape},
      {R"({"collection":"c","operation":"query","query":"not-a-uuid"})", query_shape},
      {R"({"collection":"c","operation":"query","query":-1})", query_shape},
      {R"({"collection":"c","operation":"query","query":{"indices":[1],"values":[1],"x":1}})",
       query_shape},
      {R"({"collection":"c","operation":"query","query":[]})", query_shape},
      {R"({"collection":"c","operation":"query","query":{"indices":[4294967296],"values":[1]}})",
       query_shape},
      {R"({"collection":"c","operation":"query","query":{"values":[1],"indices":[4294967295]}})",
       R"(c query {"query":{"values":[1],"indices":[4294967295]},"limit":100,"with_payload":true,)"
       R"("with_vector":false})"},
      {R"({"collection":"c","operation":"query","query":[0.5,1],"offset":10000})",
       R"(c query {"offset":10000,"query":[0.5,1],"limit":100,"with_payload":true,)"
       R"("with_vector":false})"},
      {R"({"collection":"c","operation":"query","query":7,"offset":10001})",
       "query offset must be between 0 and 10000"},
      {R"({"collection":"c","operation":"query","query":"{5C56C793-69F3-4FBF-87E6-C4BF54C28C26}",)"
       R"("params":{"hnsw_ef":0}})",
       params},
      {R"({"collection":"c","operation":"query","query":7,"params":{"ef":5}})", params},
      {R"({"collection":"c","operation":"query","query":7,"params":[]})",
       "params must be an object"},
      {R"({"collection":"c","operation":"query","query":7,"params":{"exact":true,"hnsw_ef":10000}})",
       R"(c query {"params":{"exact":true,"hnsw_ef":10000},"query":7,"limit":100,)"
       R"("with_payload":true,"with_vector":false})"},
      {R"({"collection":"c","operation":"scroll","offset":"urn:uuid:5c56c793-69f3-4fbf-87e6-c4bf54c28c26"})",
       R"(c scroll {"offset":"urn:uuid:5c56c793-69f3-4fbf-87e6-c4bf54c28c26","limit":100,)"
       R"("with_payload":true,"with_vector":false})"},
      {R"({"collection":"c","operation":"scroll","offset":1.5})",
       "scroll offset must be a point ID returned by the server"},
      {R"({"collection":"c","operation":"retrieve"})", ids},
      {R"({"collection":"c","operation":"retrieve","ids":[]})", ids},
      {R"({"collection":"c","operation":"retrieve","ids":[-1]})", ids},
      {R"({"collection":"c","operation":"retrieve","ids":[1,"5c56c79369f34fbf87e6c4bf54c28c26"]})",
       R"(c retrieve {"ids":[1,"5c56c79369f34fbf87e6c4bf54c28c26"],"with_payload":true,)"
       R"("with_vector":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.input), c.expected) << c.input;
  EXPECT_EQ(check(R"({"collection":"c","operation":"scroll")").rfind("Invalid JSON: ", 0), 0u);
  // The object and its filter are two levels; 126 arrays inside make 128, the most allowed.
  auto nested = [](int arrays) {
    return R"({"collection":"c","operation":"count","filter":{"x":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  EXPECT_EQ(check(nested(126)).rfind("c count ", 0), 0u) << check(nested(126));
  EXPECT_EQ(check(nested(127)), "Invalid JSON: recursion limit exceeded at line 1 column 179");
}

TEST(QdrantConsoleCheck, LimitsSizesAndIds) {
  std::string padded = R"({"collection":"c","operation":"count"})";
  padded += std::string(kMaxConsoleInputBytes - padded.size(), ' ');
  EXPECT_EQ(check(padded), R"(c count {"exact":false})");
  EXPECT_EQ(check(padded + " "), "Qdrant JSON input exceeds 64 KiB");
  for (std::size_t count : {1000u, 1001u}) {
    json::Array list;
    for (std::size_t i = 0; i < count; ++i) list.emplace_back(static_cast<std::uint64_t>(i));
    json::Object input{{"collection", "c"}, {"operation", "retrieve"}, {"ids", std::move(list)}};
    EXPECT_EQ(check(text(input)).rfind("c retrieve", 0) == 0, count == 1000) << count;
  }
}

TEST(QdrantConsoleCheck, KeepsToTheScope) {
  EXPECT_EQ(check(R"({"operation":"count"})", "docs"), R"(docs count {"exact":false})");
  EXPECT_EQ(check(R"({"collection":7,"operation":"count"})", "docs"),
            R"(docs count {"exact":false})");
  EXPECT_EQ(check(R"({"collection":"other","operation":"count"})", "docs"),
            "This connection is scoped to a different collection");
}

class QdrantConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { route_healthy_server(server_); }
  FakeHttpServer server_;
};

TEST_F(QdrantConsoleTest, RunsEachOperation) {
  auto session = open_session(config_for(server_));
  auto count =
      session->run_console(R"({"collection":"products","operation":"count","exact":true})");
  ASSERT_TRUE(count.has_value()) << count.error().text();
  json::Object out = count->as_object();
  ASSERT_TRUE(out.find("duration_ms")->is_number());
  out.set("duration_ms", 0);
  EXPECT_EQ(text(out),
            R"({"next_page_offset":null,"statements":[{"columns":["count","exact"],"row_count":1,)"
            R"("rows":[["12","true"]],"truncated":false}],"error":null,"read_only":true,)"
            R"("duration_ms":0})");
  EXPECT_EQ(server_.requests().back().path, "/collections/products/points/count");
  EXPECT_EQ(server_.requests().back().body, R"({"exact":true})");

  auto scroll = session->run_console(R"({"collection":"products","operation":"scroll"})");
  ASSERT_TRUE(scroll.has_value());
  // The statement carries the offset, and the output a copy of it.
  EXPECT_EQ(text(*scroll->find("statements")->as_array()[0].find("next_page_offset")),
            R"("\"8f3e3c5a-2c0e-4c43-9d1e-1b4f1cf1a2b7\"")");
  EXPECT_EQ(text(*scroll->find("next_page_offset")),
            R"("\"8f3e3c5a-2c0e-4c43-9d1e-1b4f1cf1a2b7\"")");
  auto query =
      session->run_console(R"({"collection":"products","operation":"query","query":[1,2]})");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(text(*query->find("statements")->as_array()[0].find("columns")),
            R"(["id","score","payload","vector"])");
  auto retrieve =
      session->run_console(R"({"collection":"products","operation":"retrieve","ids":[7]})");
  ASSERT_TRUE(retrieve.has_value());
  EXPECT_EQ(server_.requests().back().path, "/collections/products/points");
  EXPECT_EQ(server_.requests().back().query, "timeout=8");
  EXPECT_EQ(text(*retrieve->find("statements")->as_array()[0].find("rows")),
            R"([["7","{\"city\":\"Rome\"}"]])");
}

// Holds the count request inside the fake server until the test lets it through; opened on
// every way out so that the server can stop.
class HeldCount {
 public:
  explicit HeldCount(FakeHttpServer& server) {
    server.route("POST", "/collections/products/points/count", [this](const CapturedRequest&) {
      gate_.wait();
      return answer("count.json");
    });
  }
  ~HeldCount() { gate_.open(); }
  bool arrived(std::size_t count) { return gate_.wait_for_arrivals(count); }
  void release() { gate_.open(); }

 private:
  tavolk::testing::Gate gate_;
};

TEST_F(QdrantConsoleTest, OneAtATimeAndCancel) {
  HeldCount held(server_);
  auto session = open_session(config_for(server_));
  EXPECT_TRUE(session->cancel_console().has_value());  // nothing running: nothing happens

  Result<json::Value> first = fail(CoreError::query("not run"));
  std::thread runner(
      [&] { first = session->run_console(R"({"collection":"products","operation":"count"})"); });
  ASSERT_TRUE(held.arrived(1));
  auto second = session->run_console(R"({"collection":"products","operation":"count"})");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "A Qdrant query is already running");
  // Input errors come before the busy check.
  EXPECT_EQ(session->run_console("[]").error().text(), "Enter a JSON object");
  ASSERT_TRUE(session->cancel_console().has_value());
  runner.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(first.error().text(),
            "Stopped waiting for Qdrant. The server may finish the read request.");

  held.release();
  EXPECT_TRUE(session->run_console(R"({"collection":"products","operation":"count"})").has_value());
}

TEST_F(QdrantConsoleTest, ABusyConsoleLetsTheRunningRequestFinish) {
  HeldCount held(server_);
  auto session = open_session(config_for(server_));
  Result<json::Value> first = fail(CoreError::query("not run"));
  std::thread runner(
      [&] { first = session->run_console(R"({"collection":"products","operation":"count"})"); });
  ASSERT_TRUE(held.arrived(1));
  EXPECT_FALSE(session->run_console(R"({"collection":"products","operation":"count"})"));
  held.release();
  runner.join();
  EXPECT_TRUE(first.has_value());
}

}  // namespace
}  // namespace tavolk::qdrant
