// Views on answers as large as a response may be: cells stay whole, rows past the overview's
// budget are cut and the table says so, and what a view held goes back once it has answered.
#include <fstream>

#include "qdrant_test_support.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/request_budget.hpp"

namespace tavolk::qdrant {
namespace {

using namespace testing;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class QdrantMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { route_healthy_server(server_); }
  FakeHttpServer server_;
};

// A vector whose distance is one long string of quotes, the text that grows most when it is
// shown: once as its cell, once inside the configuration cell's JSON text.
TEST_F(QdrantMemoryTest, OversizedVectorsAnswerKeepsItsCellsWhole) {
  const std::size_t quotes = 3'000'000;
  std::string escaped;
  escaped.reserve(2 * quotes);
  for (std::size_t i = 0; i < quotes; ++i) escaped += "\\\"";
  server_.route("GET", "/collections/big",
                body(R"({"status":"ok","result":{"config":{"params":{"vectors":{"size":4,)"
                     R"("distance":")" +
                     escaped + R"(","on_disk":true}},"hnsw_config":{"m":16}}}})"));
  escaped = std::string();
  auto session = open_session(config_for(server_));
  give_back_free_heap();
  const long before = resident_kib();
  {
    auto answer = session->load_view_answer("vectors", parse(R"({"collection":"big"})"));
    ASSERT_TRUE(answer) << answer.error().text();
    auto report = json::parse(*answer, json::kRecordDepth);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report->find("row_count"), json::Value(1));
    EXPECT_EQ(*report->find("truncated"), json::Value(false));
    const json::Array& row = report->find("rows")->as_array()[0].as_array();
    EXPECT_EQ(row[3].as_string(), std::string(quotes, '"'));
    auto configuration = json::parse(row[5].as_string());
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->find("distance")->as_string().size(), quotes);
    EXPECT_EQ(json::write(*report->find("hnsw_config")), R"({"m":16})");
  }
  give_back_free_heap();
  EXPECT_LT(resident_kib() - before, 16 * 1024);
}

// Twenty collections whose optimizer status each fills nearly half a response: the rows stop at
// the response cap, the table says it is cut, the sums still cover all twenty.
TEST_F(QdrantMemoryTest, OversizedOverviewCutsItsRowsAndSaysSo) {
  QdrantLimits limits = test_limits();
  limits.max_body_bytes = 1u << 20;
  const std::string status(400'000, 's');
  std::string names;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    names += (i ? "," : "") + std::string(R"({"name":")") + name + R"("})";
    server_.route("GET", "/collections/" + name,
                  body(R"({"status":"ok","result":{"status":"green","points_count":1,)"
                       R"("indexed_vectors_count":2,"segments_count":1,"optimizer_status":")" +
                       status + R"(","config":{"params":{}}}})"));
  }
  server_.route("GET", "/collections",
                body(R"({"status":"ok","result":{"collections":[)" + names + "]}}"));
  auto session = open_session(config_for(server_), std::nullopt, limits);
  give_back_free_heap();
  // A first run leaves what the process keeps once for good (the HTTP layer's and the JSON
  // reader's caches of the threads that ran it); what a view keeps shows from the second on.
  ASSERT_TRUE(session->load_view_answer("overview", json::Value()));
  give_back_free_heap();
  const long before = resident_kib();
  {
    // The request's budget, as the command layer gives it, of this server's smaller cap: the
    // rows stop at the cap, and every collection is still read.
    const RequestBudget budget = RequestBudget::for_cap(limits.max_body_bytes);
    RequestBudget::Scope scope(budget);
    auto answer = session->load_view_answer("overview", json::Value());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_LT(answer->size(), budget.limit() / 2);
    EXPECT_LE(budget.peak(), budget.limit());
    // Only the answer, made for the request, is still charged to it.
    EXPECT_LE(budget.held(), answer->capacity() + 2 * RequestBudget::kChargeStep);
    auto report = json::parse(*answer);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report->find("inspected_collections"), json::Value(20));
    EXPECT_EQ(*report->find("points"), json::Value("20"));
    EXPECT_EQ(*report->find("indexed_vectors"), json::Value("40"));
    EXPECT_EQ(*report->find("catalog_partial"), json::Value(false));
    const json::Value& table = *report->find("table");
    const std::size_t rows = table.find("rows")->as_array().size();
    EXPECT_GT(rows, 1u);
    EXPECT_LT(rows, 20u);
    EXPECT_EQ(*table.find("row_count"), json::Value(rows));
    EXPECT_EQ(*table.find("truncated"), json::Value(true));
    for (const json::Value& row : table.find("rows")->as_array())
      EXPECT_EQ(row.as_array()[5].as_string(), status);
    std::vector<std::string> keys;
    for (const json::Member& member : table.as_object()) keys.emplace_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"columns", "row_count", "rows", "truncated"}));
  }
  give_back_free_heap();
  EXPECT_LT(resident_kib() - before, 16 * 1024);
}

// `head`, then `piece(i)` for i = 0, 1, ... with commas between as long as the text stays within
// `bytes` with `tail`, then `tail`.
template <class Piece>
std::string filled(std::string head, Piece piece, const std::string& tail, std::size_t bytes) {
  for (std::size_t i = 0;; ++i) {
    std::string next = (i ? "," : "") + piece(i);
    if (head.size() + next.size() + tail.size() > bytes) break;
    head += next;
  }
  return head + tail;
}

// A collection list as large as a response is read where it lies: no level of its tree is
// copied to walk it, and of its names only those shown are copied out. A list of entries that
// are no objects fails as the answer it is, within the request's budget.
TEST_F(QdrantMemoryTest, CollectionListsAreReadWithoutCopyingTheirTree) {
  constexpr std::size_t kCap = 8u << 20;
  auto session = open_session(config_for(server_));
  struct Case {
    const char* name;
    std::string list;
    std::optional<std::string> failure;
  };
  auto numbered = [](std::size_t i) {
    std::string name = std::to_string(i);
    return R"({"name":"c)" + std::string(7 - name.size(), '0') + name + R"("})";
  };
  const Case cases[] = {
      {"names", filled(R"({"status":"ok","result":{"collections":[)", numbered, "]}}", kCap),
       std::nullopt},
      {"numbers",
       filled(R"({"status":"ok","result":{"collections":[)",
              [](std::size_t) { return std::string("0"); }, "]}}", kCap),
       std::string(kUnexpectedStructure)},
  };
  for (const Case& c : cases) {
    server_.route("GET", "/collections", body(c.list));
    const RequestBudget budget = RequestBudget::for_cap();
    {
      RequestBudget::Scope scope(budget);
      auto answer = session->load_view_answer("collections", json::Value());
      if (c.failure) {
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().text(), *c.failure) << c.name;
      } else {
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
        auto report = parse(*answer);
        const json::Array& names = report.find("collections")->as_array();
        ASSERT_EQ(names.size(), 200u) << c.name;
        EXPECT_EQ(names.front().find("name")->as_string(), "c0000000");
        EXPECT_EQ(names.back().find("name")->as_string(), "c0000199");
        EXPECT_EQ(*report.find("truncated"), json::Value(true));
      }
    }
    EXPECT_LE(budget.peak(), budget.limit()) << c.name;
  }
}

// The connect's probe holds no answer's tree beside the next one's: a root document and a
// collection list of the densest objects, each at the cap, connect within the budget.
TEST_F(QdrantMemoryTest, TheProbeHoldsOneAnswerAtATime) {
  constexpr std::size_t kCap = 8u << 20;
  auto dense = [](std::size_t) { return std::string(R"("":0)"); };
  server_.route(
      "GET", "/",
      body(filled(R"({"title":"qdrant","version":"1.12.0","padding":{)", dense, "}}", kCap)));
  server_.route("GET", "/collections",
                body(filled(R"({"status":"ok","result":{"collections":[{"name":"products"}],)"
                            R"("padding":{)",
                            dense, "}}}", kCap)));
  const RequestBudget budget = RequestBudget::for_cap();
  auto opened = within_request_budget(budget, kConnectProbeSubject, [&] {
    return QdrantConnector(test_limits()).connect(config_for(server_), std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_LE(budget.peak(), budget.limit());
}

// Answers of the densest objects at the cap, whose trees take most of the request's budget
// while their tables are small: the answer's buffer takes no more room than is left, and the
// cluster view and a count answer.
TEST_F(QdrantMemoryTest, SmallTablesOfTheDensestAnswersFitBesideTheirTrees) {
  constexpr std::size_t kCap = 8u << 20;
  auto dense = [](std::size_t) { return std::string(R"("":0)"); };
  server_.route("GET", "/cluster",
                body(filled(R"({"status":"ok","result":{"status":"enabled","padding":{)", dense,
                            "}}}", kCap)));
  server_.route(
      "POST", "/collections/products/points/count",
      body(filled(R"({"status":"ok","result":{"count":12},"padding":{)", dense, "}}", kCap)));
  auto session = open_session(config_for(server_));
  {
    const RequestBudget budget = RequestBudget::for_cap();
    RequestBudget::Scope scope(budget);
    auto cluster = session->load_view_answer("cluster", json::Value());
    ASSERT_TRUE(cluster) << cluster.error().text();
    EXPECT_EQ(parse(*cluster).find("row_count")->as_number().as_unsigned(), 2u);
  }
  {
    const RequestBudget budget = RequestBudget::for_cap();
    RequestBudget::Scope scope(budget);
    auto count = session->run_console_answer(R"({"collection":"products","operation":"count"})");
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_NE(count->text.find(R"("rows":[["12","false"]])"), std::string::npos) << count->text;
  }
}

// A collection's information at `bytes` whose optimizer status is an array of small numbers,
// the text whose tree is largest beside it.
std::string dense_info(std::size_t bytes) {
  return filled(R"({"status":"ok","result":{"status":"green","points_count":1,)"
                R"("indexed_vectors_count":2,"segments_count":1,"config":{"params":{}},)"
                R"("optimizer_status":[)",
                [](std::size_t) { return std::string("0"); }, "]}}", bytes);
}

// Twenty-five collections whose information each nearly fills a response, the tree of each
// eight times that: the rows stop at the response cap, and every one of the twenty is still
// read for the sums, none left out.
TEST_F(QdrantMemoryTest, OverviewReadsEveryCollectionOnceItsRowsAreCut) {
  QdrantLimits limits = test_limits();
  limits.max_body_bytes = 1u << 20;
  auto info = std::make_shared<const std::string>(dense_info(limits.max_body_bytes));
  std::string names;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    names += (i ? "," : "") + std::string(R"({"name":")") + name + R"("})";
    server_.route("GET", "/collections/" + name,
                  [info](const CapturedRequest&) { return body(*info); });
  }
  server_.route("GET", "/collections",
                body(R"({"status":"ok","result":{"collections":[)" + names + "]}}"));
  auto session = open_session(config_for(server_), std::nullopt, limits);
  const RequestBudget budget = RequestBudget::for_cap(limits.max_body_bytes);
  RequestBudget::Scope scope(budget);
  auto answer = session->load_view_answer("overview", json::Value());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_LE(budget.peak(), budget.limit());
  auto report = parse(*answer);
  EXPECT_EQ(*report.find("inspected_collections"), json::Value(20));
  EXPECT_EQ(*report.find("points"), json::Value("20"));
  EXPECT_EQ(text(*report.find("warnings")), "[]");
  const json::Value& table = *report.find("table");
  EXPECT_GE(table.find("rows")->as_array().size(), 1u);
  EXPECT_LT(table.find("rows")->as_array().size(), 20u);
  EXPECT_EQ(*table.find("truncated"), json::Value(true));
}

// A collection whose information is not read for its size is left out with a warning saying
// what and why: past the response cap, or not fitting in what the request may hold. Neither
// gives the request routine's advice of fewer points or payload fields.
TEST_F(QdrantMemoryTest, CollectionsLeftOutOfTheOverviewSayWhy) {
  QdrantLimits limits = test_limits();
  limits.max_body_bytes = 1u << 20;
  server_.route("GET", "/collections",
                body(R"({"status":"ok","result":{"collections":[{"name":"products"},)"
                     R"({"name":"over-cap"},{"name":"dense"}]}})"));
  server_.route("GET", "/collections/over-cap", body(dense_info(limits.max_body_bytes + 2)));
  server_.route("GET", "/collections/dense", body(dense_info(limits.max_body_bytes)));
  auto session = open_session(config_for(server_), std::nullopt, limits);
  // Room for the small collection's information, not for the dense one's tree.
  const RequestBudget budget(6u << 20);
  RequestBudget::Scope scope(budget);
  auto answer = session->load_view_answer("overview", json::Value());
  ASSERT_TRUE(answer) << answer.error().text();
  auto report = parse(*answer);
  EXPECT_EQ(*report.find("inspected_collections"), json::Value(1));
  EXPECT_EQ(*report.find("catalog_partial"), json::Value(true));
  EXPECT_EQ(text(*report.find("warnings")),
            R"(["dense: not inspected: with its information, the request would hold more than )"
            R"(6 MiB at once","over-cap: not inspected: its information is larger than 1 MiB"])");
}

}  // namespace
}  // namespace tavolk::qdrant
