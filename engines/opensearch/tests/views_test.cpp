// The views' reports against recorded answers: overview and its cluster-health finding,
// indices, mappings, documents, shards, nodes and access.
#include <gtest/gtest.h>

#include "console.hpp"
#include "support.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "views.hpp"

namespace tavolk::opensearch {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;

json::Value params(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

class ViewsTest : public ::testing::Test {
 protected:
  void open(std::optional<std::string> scope = std::nullopt,
            SessionLimits limits = SessionLimits{}) {
    session_ = test::open_session(server_, std::move(scope), limits);
    ASSERT_TRUE(session_);
  }
  std::string view(const std::string& id, std::string_view given = "null") {
    auto report = session_->load_view(id, params(given));
    return report ? json::write(*report) : core_error_display(report.error());
  }
  void answer(const std::string& method, const std::string& path, std::string body,
              int status = 200) {
    server_.route(method, path, FakeAnswer{.status = status, .body = std::move(body)});
  }
  // The last request's path and query.
  std::string last_request() {
    auto request = server_.requests().back();
    return request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query);
  }

  FakeHttpServer server_;
  std::unique_ptr<OpenSearchSession> session_;
};

constexpr std::string_view kIndicesQuery =
    "format=json&h=index%2Chealth%2Cstatus%2Cdocs.count%2Cstore.size%2Cpri%2Crep&bytes=b&s=index&"
    "expand_wildcards=open";

std::string cat_indices(int count, int system_every = 0) {
  std::string lines = "[";
  for (int i = 0; i < count; ++i) {
    std::string name =
        (system_every && i % system_every == 0 ? ".sys-" : "logs-") + std::to_string(i);
    lines +=
        std::string(i ? "," : "") + R"({"index":")" + name +
        R"(","health":"green","status":"open","docs.count":"5","store.size":"100","pri":"1","rep":"0"})";
  }
  return lines + "]";
}

TEST_F(ViewsTest, ViewListAndUnknownIds) {
  open();
  std::vector<std::string> ids;
  for (const ViewDescriptor& view : session_->views()) ids.push_back(view.id + "=" + view.title);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"overview=Overview", "indices=Indices", "mappings=Mappings",
                                      "documents=Documents", "shards=Shards", "nodes=Nodes",
                                      "access=Access & limits", "console=Search console"}));
  std::size_t before = server_.request_count();
  EXPECT_EQ(view("console"), "unknown view: console");
  EXPECT_EQ(view("Overview"), "unknown view: Overview");
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(ViewsTest, OverviewHealthColours) {
  open();
  answer("GET", "/_cat/indices", cat_indices(2));
  answer("GET", "/_cluster/health",
         R"({"cluster_name":"c","status":"green","number_of_nodes":1,"unassigned_shards":0})");
  EXPECT_EQ(view("overview"),
            R"({"health":{"cluster_name":"c","status":"green","number_of_nodes":1,)"
            R"("unassigned_shards":0},"indices":2,"indices_partial":false,"scope":null,)"
            R"("warnings":[],"insights":[]})");
  EXPECT_EQ(last_request(), "GET /_cat/indices?" + std::string(kIndicesQuery));
  EXPECT_EQ(server_.requests().at(server_.request_count() - 2).query, "timeout=5s");

  answer("GET", "/_cluster/health", R"({"status":"yellow","unassigned_shards":3})");
  EXPECT_EQ(view("overview"),
            R"({"health":{"status":"yellow","unassigned_shards":3},"indices":2,)"
            R"("indices_partial":false,"scope":null,"warnings":[],"insights":[{)"
            R"("rule":"opensearch.cluster_health","severity":"warning",)"
            R"("title":"Some replica shards are unassigned","detail":"Inspect shard allocation. )"
            R"(A single-node demo with replicas can be yellow; red can make data unavailable.",)"
            R"("evidence":[["status","\"yellow\""],["unassigned shards","3"]],"view":"shards"}]})");

  answer("GET", "/_cluster/health", R"({"status":"red"})");
  std::string red = view("overview");
  EXPECT_NE(red.find(R"("severity":"critical","title":"Some primary shards are unavailable")"),
            std::string::npos);
  EXPECT_NE(red.find(R"("evidence":[["status","\"red\""],["unassigned shards","null"]])"),
            std::string::npos);

  answer("GET", "/_cluster/health", R"({"status":5})");
  EXPECT_NE(view("overview").find(R"("insights":[])"), std::string::npos);
}

TEST_F(ViewsTest, OverviewDegradesToWarnings) {
  open("logs-2024");
  answer("GET", "/_cluster/health", "{}", 403);
  answer("GET", "/_cat/indices/logs-2024", R"({"not":"an array"})");
  EXPECT_EQ(view("overview"),
            R"({"health":null,"indices":null,"indices_partial":null,"scope":"logs-2024",)"
            R"("warnings":["Cluster health unavailable: OpenSearch access denied. Check the )"
            R"(credentials and permissions for this index or diagnostic API.",)"
            R"("Index diagnostics unavailable: Unexpected OpenSearch response. You can still )"
            R"(enter an index in Documents or Search console."],"insights":[]})");
}

TEST_F(ViewsTest, OverviewFailsOnlyThroughTheViewLimit) {
  server_.route("GET", "/_cluster/health",
                FakeAnswer{.body = "{}", .delay = std::chrono::seconds(20)});
  answer("GET", "/_cat/indices", cat_indices(1));
  SessionLimits limits = test::quick_limits();
  limits.client.request = std::chrono::seconds(10);
  open(std::nullopt, limits);
  EXPECT_EQ(view("overview"), "OpenSearch view exceeded 15 seconds");
}

TEST_F(ViewsTest, IndicesCutsAt200AndDropsSystemIndexes) {
  open();
  answer("GET", "/_cat/indices",
         cat_indices(250, 70));  // .sys-0, .sys-70, .sys-140 in the first 200
  auto report = session_->load_view("indices", json::Value());
  ASSERT_TRUE(report) << report.error().text();
  const json::Object& table = report->as_object();
  std::vector<std::string> keys;
  for (const auto& member : table) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "row_count", "rows", "truncated", "names",
                                            "scope"}));
  EXPECT_EQ(json::write(*table.find("columns")),
            R"(["index","health","status","docs.count","store.size","pri","rep"])");
  EXPECT_EQ(*table.find("row_count"), json::Value(197));
  EXPECT_EQ(table.find("rows")->as_array().size(), 197u);
  EXPECT_EQ(table.find("names")->as_array().size(), 197u);
  EXPECT_EQ(*table.find("truncated"), json::Value(true));
  EXPECT_EQ(table.find("names")->as_array().front(), json::Value("logs-1"));
  EXPECT_TRUE(table.find("scope")->is_null());
}

TEST_F(ViewsTest, IndexPicker) {
  open("orders");
  answer("GET", "/orders/_mapping", "{}");
  EXPECT_EQ(
      view("mappings"),
      R"({"columns":["index","field","type","details"],"row_count":0,"rows":[],"truncated":false})");
  EXPECT_EQ(view("mappings", R"({"index":"orders"})").substr(0, 10), R"({"columns")");
  EXPECT_EQ(view("mappings", R"({"index":5})").substr(0, 10), R"({"columns")");
  EXPECT_EQ(view("mappings", R"({"index":"customers"})"),
            "invalid input: This connection is scoped to a different index");

  FakeHttpServer unscoped;
  auto session = test::open_session(unscoped);
  ASSERT_TRUE(session);
  for (const char* id : {"mappings", "documents", "shards"}) {
    auto report = session->load_view(id, json::Value());
    ASSERT_FALSE(report);
    EXPECT_EQ(core_error_display(report.error()), "invalid input: Choose an index") << id;
  }
  auto pattern = session->load_view("shards", params(R"({"index":"logs-*"})"));
  EXPECT_EQ(pattern.error().text(), kIndexRuleText);
}

TEST_F(ViewsTest, MappingRowsParentsFirst) {
  open();
  answer("GET", "/people/_mapping",
         R"({"people":{"mappings":{"properties":{"user":{"properties":{"name":{"type":"text",)"
         R"("fields":{"raw":{"type":"keyword","ignore_above":256}},"analyzer":"standard"}}}}}}})");
  EXPECT_EQ(
      view("mappings", R"({"index":"people"})"),
      R"({"columns":["index","field","type","details"],"row_count":3,"rows":[)"
      R"(["people","user","object","{}"],)"
      R"(["people","user.name","text","{\"type\":\"text\",\"analyzer\":\"standard\"}"],)"
      R"(["people","user.name.raw","keyword","{\"type\":\"keyword\",\"ignore_above\":256}"]],)"
      R"("truncated":false})");
  EXPECT_EQ(last_request(), "GET /people/_mapping");
}

std::string nested_properties(int levels) {
  // f0 holds f1 holds ... f{levels-1}, each with a type.
  std::string inner = R"({"type":"keyword"})";
  for (int i = levels - 1; i >= 1; --i) {
    inner = R"({"properties":{"f)" + std::to_string(i) + R"(":)" + inner + "}}";
  }
  return R"({"deep":{"mappings":{"properties":{"f0":)" + inner + "}}}}";
}

TEST_F(ViewsTest, MappingDepthLimit) {
  open();
  answer("GET", "/deep/_mapping", nested_properties(18));
  auto report = session_->load_view("mappings", params(R"({"index":"deep"})"));
  ASSERT_TRUE(report) << report.error().text();
  const json::Array& rows = report->find("rows")->as_array();
  ASSERT_EQ(rows.size(), 19u);  // depths 0 to 16, then two limit rows
  std::string path16 = "f0";
  for (int i = 1; i <= 16; ++i) path16 += ".f" + std::to_string(i);
  EXPECT_EQ(json::write(rows[16].as_array()[1]), "\"" + path16 + "\"");
  EXPECT_EQ(json::write(rows[17]), R"(["deep",")" + path16 + R"(","nested mapping limit",null])");
  EXPECT_EQ(rows[18], rows[17]);

  answer("GET", "/deep/_mapping", nested_properties(16));  // deepest field at depth 15
  std::string shallow = view("mappings", R"({"index":"deep"})");
  EXPECT_EQ(shallow.find("nested mapping limit"), std::string::npos);
  EXPECT_NE(shallow.find(R"("row_count":16)"), std::string::npos);
}

std::string flat_fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) {
    fields += std::string(i ? "," : "") + R"("f)" + std::to_string(i) + R"(":{"type":"long"})";
  }
  return R"({"wide":{"mappings":{"properties":{)" + fields + "}}}}";
}

TEST_F(ViewsTest, MappingRowCut) {
  open();
  answer("GET", "/wide/_mapping", flat_fields(1500));
  std::string cut = view("mappings", R"({"index":"wide"})");
  EXPECT_NE(cut.find(R"("row_count":1000,)"), std::string::npos);
  EXPECT_NE(cut.find(R"("truncated":true})"), std::string::npos);
  answer("GET", "/wide/_mapping", flat_fields(1000));
  std::string whole = view("mappings", R"({"index":"wide"})");
  EXPECT_NE(whole.find(R"("row_count":1000,)"), std::string::npos);
  EXPECT_NE(whole.find(R"("truncated":false})"), std::string::npos);
  answer("GET", "/wide/_mapping", "[]");
  EXPECT_EQ(view("mappings", R"({"index":"wide"})"), "Unexpected OpenSearch response");
}

TEST_F(ViewsTest, DocumentsPages) {
  open("logs");
  answer("POST", "/logs/_search",
         R"({"took":3,"hits":{"total":{"value":2,"relation":"eq"},"hits":[)"
         R"({"_index":"logs","_id":"a","_score":null,"_source":{"m":"x"}}]}})");
  EXPECT_EQ(view("documents", R"({"from":9950})"),
            R"({"columns":["index","id","score","document"],"row_count":1,"rows":[["logs","a",)"
            R"(null,"{\"m\":\"x\"}"]],"truncated":false,"has_more":false,"total":"2",)"
            R"("total_relation":"eq","warnings":[],"took_ms":3})");
  auto sent = server_.requests().back();
  EXPECT_EQ(sent.query,
            "cancel_after_time_interval=8s&allow_partial_search_results=false&request_cache=false&"
            "search_pipeline=_none");
  EXPECT_EQ(sent.body,
            R"({"sort":["_doc"],"size":50,"from":9950,"query":{"match_all":{}},"timeout":"5s",)"
            R"("terminate_after":10000,"track_total_hits":10000})");
  std::size_t before = server_.request_count();
  for (const char* from :
       {R"({"from":9951})", R"({"from":-1})", R"({"from":1.5})", R"({"from":"1"})"}) {
    EXPECT_EQ(view("documents", from), "invalid input: from + size must not exceed 10000") << from;
  }
  EXPECT_EQ(server_.request_count(), before);
  view("documents");
  EXPECT_NE(server_.requests().back().body.find(R"("from":0,)"), std::string::npos);
}

TEST_F(ViewsTest, ShardsAndNodes) {
  open();
  answer(
      "GET", "/_cat/shards/logs",
      R"([{"index":"logs","shard":"0","prirep":"p","state":"STARTED","docs":"5","store":"99","node":"n1"},7])");
  EXPECT_EQ(view("shards", R"({"index":"logs"})"),
            R"({"columns":["index","shard","prirep","state","docs","store","node"],"row_count":2,)"
            R"("rows":[["logs","0","p","STARTED","5","99","n1"],[null,null,null,null,null,null,)"
            R"(null]],"truncated":false})");
  EXPECT_EQ(last_request(),
            "GET "
            "/_cat/shards/"
            "logs?format=json&h=index%2Cshard%2Cprirep%2Cstate%2Cdocs%2Cstore%2Cnode&bytes=b");
  answer(
      "GET", "/_cat/nodes",
      R"([{"name":"n1","version":"3.1.0","node.role":"dimr","cpu":"3","heap.percent":"40","ram.percent":"70"}])");
  EXPECT_EQ(view("nodes"),
            R"({"columns":["name","version","node.role","master","cpu","heap.percent",)"
            R"("ram.percent"],"row_count":1,"rows":[["n1","3.1.0","dimr",null,"3","40","70"]],)"
            R"("truncated":false})");
  EXPECT_EQ(
      last_request(),
      "GET "
      "/_cat/"
      "nodes?format=json&h=name%2Cversion%2Cnode.role%2Cmaster%2Ccpu%2Cheap.percent%2Cram.percent");
  answer("GET", "/_cat/nodes", "{}");
  EXPECT_EQ(view("nodes"), "Unexpected OpenSearch response");
}

constexpr std::string_view kNote1 =
    "Safe Mode limits requests sent by Tavolk. It does not revoke database permissions. Use a "
    "dedicated account with read-only grants.";
constexpr std::string_view kFound =
    "Write or administrative privileges were found in visible roles. Prefer a dedicated "
    "read-only account for production.";
constexpr std::string_view kUnknown =
    "Write privileges could not be ruled out. Role visibility, custom action groups, aliases and "
    "external authorization can prevent a complete check; ask your administrator to verify "
    "grants.";

TEST_F(ViewsTest, AccessFindsWritePermissions) {
  open();
  answer("GET", "/_plugins/_security/authinfo",
         R"({"user_name":"u","roles":["all_access","readall","logs_writer","hidden"]})");
  answer(
      "GET", "/_plugins/_security/api/roles/all_access",
      R"({"all_access":{"cluster_permissions":["*"],"index_permissions":[{"index_patterns":["*"],"allowed_actions":["*"]}]}})");
  answer(
      "GET", "/_plugins/_security/api/roles/readall",
      R"({"readall":{"cluster_permissions":["cluster_monitor"],"index_permissions":[{"index_patterns":["*"],"allowed_actions":["read","indices:data/read/search","indices:data/write"]}]}})");
  answer(
      "GET", "/_plugins/_security/api/roles/logs_writer",
      R"({"logs_writer":{"index_permissions":[{"index_patterns":["logs-*"],"allowed_actions":["indices:data/write/bulk*",5]},{"allowed_actions":["indices:data/write/index"]}]}})");
  answer("GET", "/_plugins/_security/api/roles/hidden", "{}", 403);
  EXPECT_EQ(view("access"),
            R"({"write_access":"detected","roles":["all_access","readall","logs_writer","hidden"],)"
            R"("evidence":["all_access: *","all_access: * on [\"*\"]",)"
            R"("logs_writer: indices:data/write/bulk* on [\"logs-*\"]",)"
            R"("logs_writer: indices:data/write/index on null"],"notes":[")" +
                std::string(kNote1) + R"(",")" + std::string(kFound) + R"("]})");
}

// An entry's write actions make one text with its patterns once; a server's overlong action
// is cut and says so.
TEST_F(ViewsTest, AccessGivesOneTextPerIndexPermissionEntry) {
  open();
  answer("GET", "/_plugins/_security/authinfo", R"({"roles":["w"]})");
  const std::string long_action = "indices:data/write/" + std::string(600, 'x');
  answer("GET", "/_plugins/_security/api/roles/w",
         R"({"w":{"index_permissions":[{"index_patterns":["a","b"],"allowed_actions":)"
         R"(["write","read","delete"]},{"allowed_actions":[")" +
             long_action + R"("]}]}})");
  auto report = session_->load_view("access", json::Value());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(json::write(*report->find("evidence")), R"(["w: write, delete on [\"a\",\"b\"]","w: )" +
                                                        long_action.substr(0, 512) +
                                                        R"(… (107 more bytes) on null"])");
}

// Two roles of a few hundred kilobytes each: the evidence stays a bounded list of bounded
// texts, and its last text says how many findings it leaves out; the payload keeps its keys.
TEST_F(ViewsTest, AccessEvidenceOfTwoLargeRolesIsBounded) {
  open();
  answer("GET", "/_plugins/_security/authinfo", R"({"roles":["big0","big1"]})");
  std::size_t role_bytes = 0;
  for (int r = 0; r < 2; ++r) {
    std::string entries;
    for (int e = 0; e < 100; ++e) {
      std::string actions, patterns;
      for (int i = 0; i < 40; ++i)
        actions +=
            (i ? ",\"" : "\"") + std::string("indices:data/write/a") + std::to_string(i) + "\"";
      for (int i = 0; i < 100; ++i)
        patterns += (i ? ",\"" : "\"") + std::string("logs-") + std::to_string(i) + "-*\"";
      entries += (e ? "," : "") + std::string(R"({"index_patterns":[)") + patterns +
                 R"(],"allowed_actions":[)" + actions + "]}";
    }
    const std::string name = "big" + std::to_string(r);
    const std::string role = R"({")" + name + R"(":{"index_permissions":[)" + entries + "]}}";
    role_bytes += role.size();
    answer("GET", "/_plugins/_security/api/roles/" + name, role);
  }
  auto report = session_->load_view("access", json::Value());
  ASSERT_TRUE(report) << report.error().text();
  std::vector<std::string> keys;
  for (const auto& member : report->as_object()) keys.emplace_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"write_access", "roles", "evidence", "notes"}));
  EXPECT_EQ(*report->find("write_access"), json::Value("detected"));
  const json::Array& evidence = report->find("evidence")->as_array();
  ASSERT_EQ(evidence.size(), 65u);
  for (std::size_t i = 0; i + 1 < evidence.size(); ++i) {
    const std::string_view text = evidence[i].as_string();
    EXPECT_TRUE(text.starts_with("big0: indices:data/write/a0, indices:data/write/a1, ")) << text;
    EXPECT_NE(text.find(R"( more write actions on ["logs-0-*","logs-1-*",)"), text.npos) << text;
    EXPECT_TRUE(text.ends_with(" more patterns")) << text;
    EXPECT_LT(text.size(), 2048u);
  }
  EXPECT_EQ(evidence.back(),
            json::Value("136 more write or administrative permissions are not listed here."));
  EXPECT_LT(json::write(*report).size(), role_bytes / 2);
}

TEST_F(ViewsTest, AccessExaminesTheFirst16RoleNames) {
  open();
  std::string roles = "[5";
  for (int i = 0; i < 20; ++i) {
    roles += ",\"r" + std::to_string(i) + "\"";
    answer("GET", "/_plugins/_security/api/roles/r" + std::to_string(i),
           R"({"r)" + std::to_string(i) + R"(":{"cluster_permissions":["cluster_monitor"]}})");
  }
  answer("GET", "/_plugins/_security/authinfo", R"({"roles":)" + roles + "]}");
  std::size_t before = server_.request_count();
  auto report = session_->load_view("access", json::Value());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(server_.request_count() - before, 17u);
  EXPECT_EQ(report->find("roles")->as_array().size(), 16u);
  EXPECT_EQ(report->find("roles")->as_array().back(), json::Value("r15"));
  EXPECT_EQ(*report->find("write_access"), json::Value("unknown"));
}

TEST_F(ViewsTest, AccessDotRoleNamesMakeNoFalseFinding) {
  open();
  answer("GET", "/_plugins/_security/authinfo", R"({"roles":["..","a/b%"]})");
  // With ".." left out the request lists every role; none of them is named "..".
  answer("GET", "/_plugins/_security/api/roles", R"({"all_access":{"cluster_permissions":["*"]}})");
  answer("GET", "/_plugins/_security/api/roles/a/b%",
         R"({"a/b%":{"cluster_permissions":["cluster:admin/*"]}})");
  std::string report = view("access");
  EXPECT_EQ(report, R"({"write_access":"detected","roles":["..","a/b%"],)"
                    R"("evidence":["a/b%: cluster:admin/*"],"notes":[")" +
                        std::string(kNote1) + R"(",")" + std::string(kFound) + R"("]})");
}

TEST_F(ViewsTest, AccessWithoutTheSecurityPlugin) {
  open();
  answer("GET", "/_plugins/_security/authinfo", R"({"error":{"type":"no_handler_found"}})", 400);
  EXPECT_EQ(view("access"),
            R"({"write_access":"unknown","roles":[],"evidence":[],"notes":[")" +
                std::string(kNote1) +
                R"(","Security role information is unavailable for this endpoint or account.",")" +
                std::string(kUnknown) + R"("]})");
}

TEST(WriteActions, ExactNamesAndTheWritePrefix) {
  for (const char* name : {"*",
                           "crud",
                           "write",
                           "index",
                           "delete",
                           "manage",
                           "cluster:*",
                           "indices:*",
                           "cluster_all",
                           "indices_all",
                           "cluster:admin/*",
                           "indices:admin/*",
                           "indices:admin/open",
                           "indices:admin/close",
                           "indices:admin/create",
                           "indices:admin/delete",
                           "indices:admin/aliases",
                           "indices:admin/mapping/put",
                           "cluster:admin/settings/update",
                           "indices:admin/settings/update",
                           "indices:data/write/index",
                           "indices:data/write/"}) {
    EXPECT_TRUE(opensearch_is_write_action(name)) << name;
  }
  for (const char* name : {"read", "search", "indices:data/read/*", "cluster_monitor",
                           "indices:data/write", "CRUD", "Write", "indices:admin/get", ""}) {
    EXPECT_FALSE(opensearch_is_write_action(name)) << name;
  }
}

TEST_F(ViewsTest, SampleIsTheProbeLatency) {
  open();
  auto sample = session_->load_series();
  ASSERT_TRUE(sample) << sample.error().text();
  ASSERT_EQ(sample->gauges.size(), 1u);
  EXPECT_EQ(sample->gauges[0].first, "probe.latency_ms");
  EXPECT_GT(sample->gauges[0].second, 0.0);
  EXPECT_TRUE(sample->counters.empty());
  answer("GET", "/", "nope");
  EXPECT_EQ(session_->load_series().error().text(), "OpenSearch returned invalid JSON (HTTP 200)");
}

}  // namespace
}  // namespace tavolk::opensearch
