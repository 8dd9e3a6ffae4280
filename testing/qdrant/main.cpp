// A fake Qdrant server: serves a folder of recorded answers (the folder is the only argument;
// its routes.txt says which file answers which request) on 127.0.0.1, prints "port N", and
// runs until its standard input closes. A scroll answers from the recorded page its offset
// starts (the first without one, else the page whose predecessor's next_page_offset it is),
// or from the recorded point whose ID it is, and honours `limit` (10 when it gives none): a
// page cut short gives the ID of the next point as next_page_offset. A query answers the first
// `limit` of its recorded points. GET /__requests answers the requests captured so far, so a
// check can compare what the official client sent with what our client sends.
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_http_server.hpp"
#include "tavolk/testing/recorded_routes.hpp"

namespace {

namespace json = tavolk::json;
using tavolk::testing::CapturedRequest;
using tavolk::testing::FakeAnswer;
using tavolk::testing::RecordedRoute;

// Qdrant's own default for both.
constexpr std::uint64_t kDefaultLimit = 10;

FakeAnswer bad_request(const std::string& text) {
  // Qdrant's own error envelope, so a client reads the failure as it would a real one.
  return FakeAnswer{.status = 400,
                    .body = R"({"status":{"error":"Bad request: )" + text + R"("},"time":0.0})"};
}

const json::Value* member(const json::Value& page, const char* name) {
  const json::Value* result = page.find("result");
  return result ? result->find(name) : nullptr;
}

const json::Array& points_of(const json::Value& page) {
  static const json::Array none;
  const json::Value* points = member(page, "points");
  return points && points->is_array() ? points->as_array() : none;
}

// Where a scroll starts: the page and the point in it.
struct Start {
  std::size_t page = 0;
  std::size_t point = 0;
};
std::optional<Start> scroll_start(const std::vector<json::Value>& pages,
                                  const json::Value* offset) {
  if (offset == nullptr || offset->is_null()) return Start{};
  for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
    const json::Value* next = member(pages[i], "next_page_offset");
    if (next != nullptr && *next == *offset) return Start{i + 1, 0};
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const json::Array& points = points_of(pages[i]);
    for (std::size_t j = 0; j < points.size(); ++j) {
      const json::Value* id = points[j].find("id");
      if (id != nullptr && *id == *offset) return Start{i, j};
    }
  }
  return std::nullopt;
}

std::optional<FakeAnswer> pick(const CapturedRequest& request, const RecordedRoute& route) {
  const bool scroll = request.path.ends_with("/points/scroll");
  if (route.status != 200 || (!scroll && !request.path.ends_with("/points/query")))
    return std::nullopt;
  auto body = json::parse(request.body.empty() ? "{}" : request.body);
  if (!body || !body->is_object()) return bad_request("the body is not a JSON object");
  const std::uint64_t limit = tavolk::testing::request_count(body->find("limit"), kDefaultLimit);
  if (limit == 0) return bad_request("limit must be at least 1");
  std::vector<json::Value> pages;
  for (const std::string& text : route.bodies) {
    auto page = json::parse(text);
    if (!page || !page->find("result") || !member(*page, "points"))
      return FakeAnswer{.status = 500, .body = "a recorded page of " + route.path + " is no page"};
    pages.push_back(std::move(*page));
  }
  auto start = scroll ? scroll_start(pages, body->find("offset")) : Start{};
  if (!start) return bad_request("no recorded page or point starts at this offset");
  // A copy: a parsed page is read-only, and this one gets the points the request asked for.
  json::Value page = pages[start->page];
  const json::Array& recorded = points_of(page);
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::uint64_t>(recorded.size(), start->point + limit));
  json::Array points(recorded.begin() + static_cast<std::ptrdiff_t>(start->point),
                     recorded.begin() + static_cast<std::ptrdiff_t>(end));
  json::Value next;
  if (scroll) {
    const json::Value* id = end < recorded.size() ? recorded[end].find("id") : nullptr;
    const json::Value* after = member(page, "next_page_offset");
    next = id ? *id : after ? *after : json::Value();
  }
  json::Object& result = page.as_object().find("result")->as_object();
  result.set("points", std::move(points));
  if (scroll) result.set("next_page_offset", std::move(next));
  return FakeAnswer{.body = json::write(page)};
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
                                           pick);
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
