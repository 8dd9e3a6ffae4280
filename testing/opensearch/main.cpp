// A fake OpenSearch server: serves a folder of recorded answers (the folder is the only
// argument; its routes.txt says which file answers which request) on 127.0.0.1, prints
// "port N", and runs until its standard input closes. A search route with several pages
// answers them the way from and size page: page from / size.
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

FakeAnswer bad_request(const std::string& reason) {
  // OpenSearch's own error shape, so a client reads the failure as it would a real one.
  return FakeAnswer{
      .status = 400,
      .body = R"({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":")" +
              reason + R"("}],"type":"illegal_argument_exception","reason":")" + reason +
              R"("},"status":400})"};
}

std::uint64_t whole(const tavolk::json::Value* value, std::uint64_t otherwise) {
  if (value == nullptr || !value->is_number()) return otherwise;
  const tavolk::json::Number& number = value->as_number();
  return number.kind() == tavolk::json::Number::Kind::Unsigned ? number.as_unsigned() : otherwise;
}

FakeAnswer search_page(const CapturedRequest& request, const RecordedRoute& route) {
  auto body = tavolk::json::parse(request.body.empty() ? "{}" : request.body);
  if (!body) return bad_request("the body is not JSON");
  const std::uint64_t size = whole(body->find("size"), 10);
  const std::uint64_t from = whole(body->find("from"), 0);
  if (size == 0 || from % size != 0 || from / size >= route.bodies.size()) {
    return bad_request("no recorded page starts at from " + std::to_string(from));
  }
  return FakeAnswer{.body = route.bodies[from / size]};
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
