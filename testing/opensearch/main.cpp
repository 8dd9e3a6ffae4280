// A fake OpenSearch server: serves a folder of recorded answers (the folder is the only
// argument; its routes.txt says which file answers which request) on 127.0.0.1, prints
// "port N", and runs until its standard input closes. A search answers the way from and size
// page: its recorded pages are one list of hits, of which it gets `size` (10 when it gives
// none) from `from`.
#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_http_server.hpp"
#include "tavolk/testing/recorded_routes.hpp"

namespace {

using tavolk::testing::CapturedRequest;
using tavolk::testing::FakeAnswer;
using tavolk::testing::RecordedRoute;

FakeAnswer bad_request(const std::string& reason) {
  // OpenSearch's own error shape, so a client reads the failure as it would a real one.
  return FakeAnswer{
      .status = 400,
      .body = R"({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":")" +
              reason + R"("}],"type":"illegal_argument_exception","reason":")" + reason +
              R"("},"status":400})"};
}

// OpenSearch's own default size.
constexpr std::uint64_t kDefaultSize = 10;

// The recorded pages of a search are one list of hits; a request gets hits[from, from + size),
// empty past the end, in the first page's envelope.
std::optional<FakeAnswer> search_page(const CapturedRequest& request, const RecordedRoute& route) {
  if (route.status != 200 || !request.path.ends_with("/_search")) return std::nullopt;
  auto body = tavolk::json::parse(request.body.empty() ? "{}" : request.body);
  if (!body || !body->is_object()) return bad_request("the body is not a JSON object");
  const std::uint64_t size = tavolk::testing::request_count(body->find("size"), kDefaultSize);
  const std::uint64_t from = tavolk::testing::request_count(body->find("from"), 0);
  std::optional<tavolk::json::Value> envelope;
  tavolk::json::Array hits;
  for (const std::string& text : route.bodies) {
    auto page = tavolk::json::parse(text);
    const tavolk::json::Value* listed =
        page && page->find("hits") ? page->find("hits")->find("hits") : nullptr;
    if (listed == nullptr || !listed->is_array())
      return FakeAnswer{.status = 500, .body = "a recorded page of " + route.path + " is no page"};
    for (const tavolk::json::Value& hit : listed->as_array())
      if (hits.size() < from + size) hits.push_back(hit);
    // A copy: a parsed page is read-only, and this one gets the hits the request asked for.
    if (!envelope) envelope = tavolk::json::Value(*page);
  }
  const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(from, hits.size()));
  envelope->as_object().find("hits")->as_object().set(
      "hits", tavolk::json::Array(hits.begin() + static_cast<std::ptrdiff_t>(begin), hits.end()));
  return FakeAnswer{.body = tavolk::json::write(*envelope)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavolk-fake-opensearch FIXTURES_FOLDER\n";
    return 2;
  }
  try {
    tavolk::testing::FakeHttpServer server;
    tavolk::testing::serve_recorded_routes(server, tavolk::testing::read_recorded_routes(argv[1]),
                                           search_page);
    tavolk::testing::serve_request_log(server);
    std::cout << "port " << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& failure) {
    std::cerr << "tavolk-fake-opensearch: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
