// Shared pieces of the OpenSearch tests: connection settings for a fake server, the root
// documents, and a session made straight from a client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session.hpp"
#include "tavolk/testing/fake_http_server.hpp"

namespace tavolk::opensearch::test {

inline ConnectionConfig config_for(std::uint16_t port, std::string host = "127.0.0.1") {
  ConnectionConfig config;
  config.id = "os";
  config.name = "search";
  config.engine = EngineKind::Opensearch;
  config.host = std::move(host);
  config.port = port;
  return config;
}

inline std::string root_document(std::string_view number,
                                 std::string_view distribution = R"("opensearch")") {
  return R"({"name":"node-1","cluster_name":"c","version":{"distribution":)" +
         std::string(distribution) + R"(,"number":)" + std::string(number) +
         R"(,"lucene_version":"10.1.0"},"tagline":"The OpenSearch Project"})";
}

// Limits small enough that a test of a time limit takes milliseconds.
inline SessionLimits quick_limits() {
  SessionLimits limits;
  limits.client.connect = std::chrono::milliseconds(2'000);
  limits.client.request = std::chrono::milliseconds(300);
  limits.view = std::chrono::milliseconds(600);
  return limits;
}

// A session on `server` (which must answer the root document), with `scope` as the index
// scope.
inline std::unique_ptr<OpenSearchSession> open_session(
    testing::FakeHttpServer& server, std::optional<std::string> scope = std::nullopt,
    SessionLimits limits = SessionLimits{}) {
  server.route("GET", "/", testing::FakeAnswer{.body = root_document(R"("3.1.0")")});
  ConnectionConfig config = config_for(server.port());
  config.database = std::move(scope);
  auto session = opensearch_connect(config, std::nullopt, std::nullopt, limits);
  EXPECT_TRUE(session) << (session ? "" : session.error().text());
  if (!session) return nullptr;
  return std::unique_ptr<OpenSearchSession>(
      static_cast<OpenSearchSession*>(std::move(session).value().release()));
}

}  // namespace tavolk::opensearch::test
