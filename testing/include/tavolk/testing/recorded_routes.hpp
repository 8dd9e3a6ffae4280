// A recorded server on a fake HTTP server: the answers of a fixtures folder, routed by the
// folder's routes.txt. One route a line, "METHOD PATH [STATUS] FILE [FILE...]" (the path
// decoded, without its query; STATUS 200 unless given); blank lines and lines starting with
// '#' are skipped. A route with several files is a paged listing: the caller's picker says
// which page answers each request, the way the recorded server would have paged.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavolk/testing/fake_http_server.hpp"

namespace tavolk::testing {

struct RecordedRoute {
  std::string method;
  std::string path;
  int status = 200;
  std::vector<std::string> bodies;  // the files' texts, in the order routes.txt lists them
};

// Throws std::runtime_error naming the line or the file when routes.txt or a file it names
// cannot be read.
std::vector<RecordedRoute> read_recorded_routes(const std::filesystem::path& folder);

// The answer to a request on a paged route.
using PagePicker = std::function<FakeAnswer(const CapturedRequest&, const RecordedRoute&)>;

// Serves every route: a single file as it is, a paged route through `pick`.
void serve_recorded_routes(FakeHttpServer& server, const std::vector<RecordedRoute>& routes,
                           const PagePicker& pick);

// The JSON text of every request served so far besides GET /__requests, for a peer check to
// compare what an official client sent with what the engine sends:
// [{"method", "path", "query", "headers": {name: value}, "body"}].
void serve_request_log(FakeHttpServer& server);

}  // namespace tavolk::testing
