// The views' reports from the recorded cluster that the official client also reads.
#include <gtest/gtest.h>

#include "recorded_cluster.hpp"
#include "support.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::opensearch {
namespace {

class RecordedClusterTest : public ::testing::Test {
 protected:
  RecordedClusterTest() { test::serve_recorded_cluster(server_, TAVOLK_OPENSEARCH_FIXTURES); }

  std::unique_ptr<OpenSearchSession> connect_scoped(
      testing::FakeHttpServer& server, std::optional<std::string> scope = std::nullopt) {
    ConnectionConfig config = test::config_for(server.port());
    config.database = std::move(scope);
    auto session = opensearch_connect(config, std::nullopt, std::nullopt, SessionLimits{});
    EXPECT_TRUE(session) << (session ? "" : session.error().text());
    if (!session) return nullptr;
    return std::unique_ptr<OpenSearchSession>(
        static_cast<OpenSearchSession*>(std::move(session).value().release()));
  }

  std::string view(OpenSearchSession& session, const std::string& id) {
    auto report = session.load_view(id, json::Value());
    return report ? json::write(*report) : report.error().text();
  }

  testing::FakeHttpServer server_;
};

TEST_F(RecordedClusterTest, ConnectAndOverview) {
  auto connected = connect_scoped(server_);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->server().version, "3.1.0");
  EXPECT_EQ(view(*connected, "overview"),
            R"({"health":{"cluster_name":"opensearch-cluster","status":"yellow","timed_out":false,)"
            R"("number_of_nodes":1,"number_of_data_nodes":1,"discovered_master":true,)"
            R"("discovered_cluster_manager":true,"active_primary_shards":4,"active_shards":4,)"
            R"("relocating_shards":0,"initializing_shards":0,"unassigned_shards":2,)"
            R"("delayed_unassigned_shards":0,"number_of_pending_tasks":0,)"
            R"("number_of_in_flight_fetch":0,"task_max_waiting_in_queue_millis":0,)"
            R"("active_shards_percent_as_number":66.66666666666666},"indices":2,)"
            R"("indices_partial":false,"scope":null,"warnings":[],"insights":[{)"
            R"("rule":"opensearch.cluster_health","severity":"warning",)"
            R"("title":"Some replica shards are unassigned","detail":"Inspect shard allocation. )"
            R"(A single-node demo with replicas can be yellow; red can make data unavailable.",)"
            R"("evidence":[["status","\"yellow\""],["unassigned shards","2"]],"view":"shards"}]})");
}

TEST_F(RecordedClusterTest, ScopedViews) {
  auto connected = connect_scoped(server_, "logs-2024");
  ASSERT_TRUE(connected);
  EXPECT_EQ(
      view(*connected, "mappings"),
      R"({"columns":["index","field","type","details"],"row_count":6,"rows":[)"
      R"(["logs-2024","level","keyword","{\"type\":\"keyword\"}"],)"
      R"(["logs-2024","message","text","{\"type\":\"text\"}"],)"
      R"(["logs-2024","message.raw","keyword","{\"type\":\"keyword\",\"ignore_above\":256}"],)"
      R"(["logs-2024","service","object","{}"],)"
      R"(["logs-2024","service.name","keyword","{\"type\":\"keyword\"}"],)"
      R"(["logs-2024","timestamp","date","{\"type\":\"date\"}"]],"truncated":false})");
  std::string documents = view(*connected, "documents");
  EXPECT_NE(documents.find(R"("row_count":2,"rows":[["logs-2024","a1",null,)"), std::string::npos)
      << documents;
  EXPECT_NE(documents.find(
                R"("has_more":false,"total":"2","total_relation":"eq","warnings":[],"took_ms":4})"),
            std::string::npos);
  EXPECT_NE(view(*connected, "shards").find(R"(["logs-2024","0","r","UNASSIGNED",null,null,null])"),
            std::string::npos);
  EXPECT_EQ(view(*connected, "access"),
            R"({"write_access":"detected","roles":["own_index","all_access"],"evidence":[)"
            R"("own_index: indices_all on [\"${user_name}\"]","all_access: *",)"
            R"("all_access: * on [\"*\"]"],"notes":["Safe Mode limits requests sent by Tavolk. )"
            R"(It does not revoke database permissions. Use a dedicated account with read-only )"
            R"(grants.","Write or administrative privileges were found in visible roles. Prefer )"
            R"(a dedicated read-only account for production."]})");
}

}  // namespace
}  // namespace tavolk::opensearch
