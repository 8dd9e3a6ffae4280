// Views on answers a hostile server shapes at the response cap: the mappings table, whose rows
// repeat the index name and every ancestor's name, is cut at its bound and says so; the
// overview passes a health document that fills a response on and quotes its evidence from it,
// within the request's budget.
#include <gtest/gtest.h>

#include "support.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/request_budget.hpp"
#include "views.hpp"

namespace tavolk::opensearch {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;

constexpr std::size_t kCap = 8u << 20;

// {"<index>":{"mappings":{"properties":{"<parent>":{"properties":{"c0":{"type":"keyword"},...}}}}}}
// with `children` children; without a parent name the children are the index's own fields.
std::string mapping(const std::string& index, const std::string& parent, int children) {
  std::string fields;
  for (int i = 0; i < children; ++i)
    fields += (i ? "," : "") + std::string(R"("c)") + std::to_string(i) + R"(":{"type":"keyword"})";
  std::string properties = "{" + fields + "}";
  if (!parent.empty()) properties = R"({")" + parent + R"(":{"properties":)" + properties + "}}";
  return R"({")" + index + R"(":{"mappings":{"properties":)" + properties + "}}}";
}

// A long index name, or a long parent's name, in every row: the table the rows would make is
// many times the request's budget; it is cut at its bound with every row it shows whole.
TEST(MappingsMemoryTest, RowsRepeatingLongNamesAreCutAtTheTablesBound) {
  struct Case {
    const char* name;
    std::string index;
    std::string parent;
  };
  const Case cases[] = {
      {"an index name of 100 KB", std::string(100'000, 'i'), ""},
      {"a field name of 300 KB", "logs", std::string(300'000, 'f')},
      {"a field name of 2 MB", "logs", std::string(2'000'000, 'f')},
  };
  FakeHttpServer server;
  auto session = test::open_session(server);
  ASSERT_TRUE(session);
  for (const Case& c : cases) {
    // The index picker takes the short name; the server answers with the long one, as an
    // alias's concrete index.
    server.route("GET", "/logs/_mapping", FakeAnswer{.body = mapping(c.index, c.parent, 1000)});
    const RequestBudget budget = RequestBudget::for_cap();
    RequestBudget::Scope scope(budget);
    auto answer = session->load_view_answer("mappings", *json::parse(R"({"index":"logs"})"));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_LE(answer->size(), kMappingAnswerCaps * kCap) << c.name;
    EXPECT_LE(budget.peak(), budget.limit()) << c.name;
    auto report = json::parse(*answer);
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(*report->find("truncated"), json::Value(true)) << c.name;
    const json::Array& rows = report->find("rows")->as_array();
    EXPECT_GT(rows.size(), 0u) << c.name;
    EXPECT_LT(rows.size(), 1000u) << c.name;
    EXPECT_EQ(*report->find("row_count"), json::Value(rows.size())) << c.name;
    // The parent's row comes first, then its children's, each path whole.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const json::Array& row = rows[i].as_array();
      ASSERT_EQ(row[0].as_string(), c.index) << c.name << ", row " << i;
      const std::string field = c.parent.empty() ? "c" + std::to_string(i)
                                : i == 0         ? c.parent
                                                 : c.parent + ".c" + std::to_string(i - 1);
      ASSERT_EQ(row[1].as_string(), field) << c.name << ", row " << i;
    }
  }
}

// The same rows within the bound are all shown: a short index name with 1000 fields is not cut.
TEST(MappingsMemoryTest, RowsWithinTheBoundAreAllShown) {
  FakeHttpServer server;
  auto session = test::open_session(server);
  ASSERT_TRUE(session);
  server.route("GET", "/logs/_mapping", FakeAnswer{.body = mapping("logs", "", 1000)});
  auto report = session->load_view("mappings", *json::parse(R"({"index":"logs"})"));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report->find("row_count"), json::Value(1000));
  EXPECT_EQ(*report->find("truncated"), json::Value(false));
}

// A health document of one response, its "unassigned_shards" the densest array there is: passed
// on as the server sent it and quoted whole in the finding, within the request's budget.
TEST(OverviewMemoryTest, AHealthDocumentOfAResponseIsPassedOnAndQuoted) {
  std::string shards = "[0";
  while (shards.size() + 64 < kCap) shards += ",0";
  shards += "]";
  const std::string health = R"({"status":"yellow","unassigned_shards":)" + shards + "}";
  FakeHttpServer server;
  auto session = test::open_session(server);
  ASSERT_TRUE(session);
  server.route("GET", "/_cluster/health", FakeAnswer{.body = health});
  server.route("GET", "/_cat/indices", FakeAnswer{.body = "[]"});
  const RequestBudget budget = RequestBudget::for_cap();
  RequestBudget::Scope scope(budget);
  auto answer = session->load_view_answer("overview", json::Value());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_LE(budget.peak(), budget.limit());
  const std::string evidence = R"(["unassigned shards",")" + shards + R"("]],"view":"shards"}]})";
  ASSERT_GE(answer->size(), evidence.size());
  EXPECT_EQ(answer->substr(0, health.size() + 10), R"({"health":)" + health);
  EXPECT_EQ(answer->substr(answer->size() - evidence.size()), evidence);
}

// `head`, then members "":0 as long as the text stays within `bytes` with `tail`, then `tail`: the
// text whose tree is largest for its size.
std::string densest(std::string head, const std::string& tail, std::size_t bytes) {
  for (bool first = true; head.size() + 5 + tail.size() <= bytes; first = false)
    head += first ? R"("":0)" : R"(,"":0)";
  return head + tail;
}

// The access view holds no answer's tree beside the next one's: an account answer and a role
// definition of the densest objects, each at the cap, are both read, and the role's write
// permission found.
TEST(AccessMemoryTest, TheAccountsAnswerIsNotHeldBesideItsRoles) {
  FakeHttpServer server;
  auto session = test::open_session(server);
  ASSERT_TRUE(session);
  server.route("GET", "/_plugins/_security/authinfo",
               FakeAnswer{.body = densest(R"({"roles":["writer"],"padding":{)", "}}", kCap)});
  server.route("GET", "/_plugins/_security/api/roles/writer",
               FakeAnswer{.body = densest(R"({"writer":{"cluster_permissions":["cluster_all"]},)"
                                          R"("padding":{)",
                                          "}}", kCap)});
  const RequestBudget budget = RequestBudget::for_cap();
  RequestBudget::Scope scope(budget);
  auto report = session->load_view("access", json::Value());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_EQ(*report->find("write_access"), json::Value("detected"));
  EXPECT_EQ(json::write(*report->find("evidence")), R"(["writer: cluster_all"])");
}

}  // namespace
}  // namespace tavolk::opensearch
