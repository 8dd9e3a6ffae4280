// What the engine's tests share: a fake server per test, configurations pointing at it,
// limits short enough that a 15-second limit takes milliseconds, and a teardown that waits
// for every abandoned driver call to end before the process's globals go away.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "extended_json.hpp"
#include "job.hpp"
#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/mongodb/mongodb.hpp"
#include "tavolk/testing/fake_mongodb.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::mongodb::testing {

using tavolk::testing::Document;
using tavolk::testing::document_from_json;
using tavolk::testing::FakeMongoServer;
using tavolk::testing::MongoCommand;
using tavolk::testing::MongoReply;

// Limits for tests: long enough for any loopback exchange, short enough to wait out.
inline MongoLimits test_limits() {
  MongoLimits limits;
  limits.connect = std::chrono::milliseconds(3000);
  limits.sample = std::chrono::milliseconds(3000);
  limits.view = std::chrono::milliseconds(3000);
  limits.storage_budget = std::chrono::milliseconds(1500);
  limits.console = std::chrono::milliseconds(3000);
  limits.driver_timeout = std::chrono::milliseconds(2000);
  return limits;
}

inline ConnectionConfig config_for(std::uint16_t port) {
  ConnectionConfig config;
  config.id = "00000000-0000-4000-8000-000000000003";
  config.name = "fake";
  config.engine = EngineKind::Mongodb;
  config.host = "127.0.0.1";
  config.port = port;
  return config;
}

// The command as the engine built it: canonical Extended JSON without the driver's fields.
inline std::string command_text(const MongoCommand& command) {
  Document bare = tavolk::testing::command_without_driver_fields(command);
  auto value = canonical_document(bare.get());
  return value ? json::write(*value) : "<" + value.error() + ">";
}

inline std::string text(const json::Value& value) {
  return json::write(value);
}

// `count` documents {"_id": i, "n": "x"} for i from 0.
inline std::vector<Document> numbered(int count) {
  std::vector<Document> out;
  for (int i = 0; i < count; ++i)
    out.push_back(document_from_json("{\"_id\": " + std::to_string(i) + "}"));
  return out;
}

class MongoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    session.reset();
    server.reset();
    // Abandoned driver calls end once the server is gone; none may outlive the test.
    EXPECT_TRUE(tavolk::testing::eventually([] { return running_jobs() == 0; },
                                            std::chrono::milliseconds(5)));
  }

  FakeMongoServer& start(FakeMongoServer::Options options = {}) {
    server = std::make_unique<FakeMongoServer>(std::move(options));
    return *server;
  }

  Result<std::unique_ptr<EngineSession>> open(const ConnectionConfig& config,
                                              std::optional<std::string> password = std::nullopt,
                                              std::optional<TunnelAddress> tunnel = std::nullopt,
                                              MongoLimits limits = test_limits()) {
    return MongoConnector(limits).connect(config, std::move(password), std::move(tunnel));
  }

  // Connects to the fake with the default configuration; fails the test otherwise.
  MongoSession& connect(MongoLimits limits = test_limits()) {
    auto opened = open(config_for(server->port()), std::nullopt, std::nullopt, limits);
    if (!opened) throw std::runtime_error("connect failed: " + core_error_display(opened.error()));
    session = std::move(*opened);
    return static_cast<MongoSession&>(*session);
  }

  std::unique_ptr<FakeMongoServer> server;
  std::unique_ptr<EngineSession> session;
};

}  // namespace tavolk::mongodb::testing
