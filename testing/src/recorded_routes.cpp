/*
 * Loads recorded HTTP answers from a folder and serves them from a fake server. The routes come
 * from routes.txt, and their body files are read at once, so a missing fixture throws before
 * anything is served. A picker may replace the recorded answer for each request, and a further
 * route returns the requests seen so far as JSON.
 */
#include "tavolk/testing/recorded_routes.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tavolk/core/json/value.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::testing {
namespace {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Three digits without a leading zero; 099 counts as a file name.
bool is_status(const std::string& word) {
  return word.size() == 3 && word.find_first_not_of("0123456789") == std::string::npos &&
         word.front() != '0';
}

}  // namespace

std::vector<RecordedRoute> read_recorded_routes(const std::filesystem::path& folder) {
  std::istringstream lines(read_file(folder / "routes.txt"));
  std::vector<RecordedRoute> routes;
  std::string line;
  // Skipped lines are counted too, so the error names the line as an editor shows it.
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos || line.front() == '#') continue;
    std::istringstream fields(line);
    RecordedRoute route;
    std::string word;
    fields >> route.method >> route.path;
    while (fields >> word) {
      // A status counts only before the first file. "GET /a 404 none.json" gives status 404 and
      // one body; in "GET /a x.json 404" the 404 is read as a file.
      if (route.bodies.empty() && route.status == 200 && is_status(word)) {
        route.status = std::stoi(word);
      } else {
        route.bodies.push_back(read_file(folder / word));
      }
    }
    if (route.path.empty() || route.path.front() != '/' || route.bodies.empty()) {
      throw std::runtime_error("routes.txt line " + std::to_string(number) +
                               ": expected METHOD PATH [STATUS] FILE [FILE...]");
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

// Falls back for a missing value, for one that is not a number and for a number not held as
// unsigned.
std::uint64_t request_count(const json::Value* value, std::uint64_t otherwise) {
  if (value == nullptr || !value->is_number()) return otherwise;
  const json::Number& number = value->as_number();
  return number.kind() == json::Number::Kind::Unsigned ? number.as_unsigned() : otherwise;
}

void serve_recorded_routes(FakeHttpServer& server, const std::vector<RecordedRoute>& routes,
                           const PagePicker& pick) {
  for (const RecordedRoute& route : routes) {
    // Route and picker are copied into the handler, so the caller's list may go away afterwards.
    server.route(route.method, route.path, [route, pick](const CapturedRequest& request) {
      // Only the first body is served by default; the others are there for the picker, which gets
      // the whole route.
      if (auto picked = pick(request, route)) return std::move(*picked);
      return FakeAnswer{.status = route.status, .body = route.bodies.front()};
    });
  }
}

void serve_request_log(FakeHttpServer& server) {
  // Holds the server by reference and builds the list anew for each request.
  server.route("GET", "/__requests", [&server](const CapturedRequest&) {
    json::Array list;
    for (const CapturedRequest& r : server.requests()) {
      // Reading the log does not show up in the log.
      if (r.path == "/__requests") continue;
      json::Object headers;
      for (const auto& [name, value] : r.headers) headers.set(name, value);
      list.emplace_back(json::Object{{"method", r.method},
                                     {"path", r.path},
                                     {"query", r.query},
                                     {"headers", std::move(headers)},
                                     {"body", r.body}});
    }
    return FakeAnswer{.body = json::write(json::Value(std::move(list)))};
  });
}

}  // namespace tavolk::testing
