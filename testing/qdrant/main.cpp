// A fake Qdrant server: serves a folder of recorded answers (the folder is the only argument;
// its routes.txt says which file answers which request) on 127.0.0.1, prints "port N", and
// runs until its standard input closes. A scroll route with several pages answers them the
// way Qdrant pages: the first without an offset, then each page for the next_page_offset the
// page before it gave. GET /__requests answers the requests captured so far, so a check can
// compare what the official client sent with what our client sends.
#include <iostream>
#include <stdexcept>
#include <string>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/testing/fake_http_server.hpp"
#include "tavolk/testing/recorded_routes.hpp"

namespace {

using tavolk::testing::CapturedRequest;
using tavolk::testing::FakeAnswer;
using tavolk::testing::RecordedRoute;

FakeAnswer bad_request(const std::string& text) {
  // Qdrant's own error envelope, so a client reads the failure as it would a real one.
  return FakeAnswer{.status = 400,
                    .body = R"({"status":{"error":"Bad request: )" + text + R"("},"time":0.0})"};
}

// The page whose predecessor's next_page_offset is the request's offset.
FakeAnswer scroll_page(const CapturedRequest& request, const RecordedRoute& route) {
  auto body = tavolk::json::parse(request.body);
  if (!body) return bad_request("the body is not JSON");
  const tavolk::json::Value* offset = body->find("offset");
  if (offset == nullptr || offset->is_null()) return FakeAnswer{.body = route.bodies.front()};
  for (std::size_t i = 0; i + 1 < route.bodies.size(); ++i) {
    auto page = tavolk::json::parse(route.bodies[i]);
    const tavolk::json::Value* result = page ? page->find("result") : nullptr;
    const tavolk::json::Value* next = result ? result->find("next_page_offset") : nullptr;
    if (next != nullptr && *next == *offset) return FakeAnswer{.body = route.bodies[i + 1]};
  }
  return bad_request("no recorded page starts at this offset");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavolk-fake-qdrant FIXTURES_FOLDER\n";
    return 2;
  }
  try {
    tavolk::testing::FakeHttpServer server;
    tavolk::testing::serve_recorded_routes(server, tavolk::testing::read_recorded_routes(argv[1]),
                                           scroll_page);
    tavolk::testing::serve_request_log(server);
    std::cout << "port " << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& failure) {
    std::cerr << "tavolk-fake-qdrant: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
