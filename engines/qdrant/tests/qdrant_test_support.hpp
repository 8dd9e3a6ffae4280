// What the engine's tests share: the recorded server bodies of fixtures/, a fake Qdrant
// server serving them, configurations pointing at it and limits short enough that a
// 15-second limit takes milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/qdrant/qdrant.hpp"
#include "tavolk/testing/fake_http_server.hpp"

namespace tavolk::qdrant::testing {

using tavolk::testing::CapturedRequest;
using tavolk::testing::FakeAnswer;
using tavolk::testing::FakeHttpServer;

// Opened in binary mode, so the bytes served are the bytes on disk. A missing file throws instead
// of giving an empty text, so a wrong name fails the test where it is asked for.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVOLK_QDRANT_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the fixture at the call, not at the request: used in a plain route it is read once, inside
// a route's handler once for each request handled.
inline FakeAnswer answer(const std::string& fixture_name, int status = 200) {
  FakeAnswer a;
  a.status = status;
  a.body = fixture(fixture_name);
  return a;
}

// For answers a test writes itself, malformed ones included: the text is served as given, with no
// check that it is JSON.
inline FakeAnswer body(std::string text, int status = 200) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(text);
  return a;
}

// A server with the recorded answers of a healthy 1.12 server holding three collections.
inline void route_healthy_server(FakeHttpServer& server) {
  server.route("GET", "/", answer("root.json"));
  server.route("GET", "/collections", answer("collections.json"));
  server.route("GET", "/collections/products", answer("collection_products.json"));
  server.route("GET", "/collections/images", answer("collection_images.json"));
  // This collection is listed but has no information to give, so an overview of this server
  // inspects two of three collections and warns of the third.
  server.route("GET", "/collections/Articles", answer("collection_articles_missing.json", 404));
  server.route("GET", "/cluster", answer("cluster.json"));
  server.route("POST", "/collections/products/points/scroll", answer("scroll_page1.json"));
  server.route("POST", "/collections/products/points/query", answer("query.json"));
  server.route("POST", "/collections/products/points/count", answer("count.json"));
  server.route("POST", "/collections/products/points", answer("retrieve.json"));
}

// Sets the time limits alone and returns a copy, so a test can change another limit, such as
// max_body_bytes, before it opens its session.
inline QdrantLimits test_limits() {
  QdrantLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(2000);
  limits.request_timeout = std::chrono::milliseconds(3000);
  limits.probe = std::chrono::milliseconds(3000);
  limits.view = std::chrono::milliseconds(3000);
  return limits;
}

// Leaves `database` unset, which gives a session over the whole server; a test that wants one
// scoped to a collection sets it on the result.
inline ConnectionConfig config_for(const FakeHttpServer& server) {
  ConnectionConfig config;
  config.id = "00000000-0000-4000-8000-000000000006";
  config.name = "fake qdrant";
  config.engine = EngineKind::Qdrant;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.tls = server.tls() ? TlsMode::Require : TlsMode::Disable;
  return config;
}

// Connecting already sends requests, so the routes it needs must be set before the call. The
// connector ends with this function while the session lives on.
inline std::unique_ptr<EngineSession> open_session(const ConnectionConfig& config,
                                                   std::optional<std::string> key = {},
                                                   QdrantLimits limits = test_limits()) {
  QdrantConnector connector(limits);
  auto session = connector.connect(config, std::move(key), std::nullopt);
  if (!session) throw std::runtime_error(core_error_display(session.error()));
  return std::move(*session);
}

// The text shows members in the order they are held, so tests that compare it fix the order as
// well as the values.
inline std::string text(const json::Value& value) {
  return json::write(value);
}

// Throws on text that does not parse, so a slip in a test's own JSON is not taken for an empty or
// null value.
inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error("bad test JSON: " + value.error().to_string());
  return std::move(*value);
}

}  // namespace tavolk::qdrant::testing
