// A recorded server on a fake HTTP server: the answers of a fixtures folder, routed by the
// folder's routes.txt. One route a line, "METHOD PATH [STATUS] FILE [FILE...]" (the path
// decoded, without its query; STATUS 200 unless given); blank lines and lines starting with
// '#' are skipped. A route with several files is a listing recorded page by page. The
// caller's picker answers the requests whose answer depends on what they ask (a page, a
// limit, a size), the way the recorded server would have answered them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/json/value.hpp"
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

// The answer to a request on a route the picker serves itself; nothing leaves the route to
// its first file, as recorded.
using PagePicker =
    std::function<std::optional<FakeAnswer>(const CapturedRequest&, const RecordedRoute&)>;

// A count a request's JSON body gave (an unsigned integer: a limit, a size, an offset), or
// `otherwise` when the member is missing or is something else.
std::uint64_t request_count(const json::Value* value, std::uint64_t otherwise);

// Serves every route: each request asks `pick` first, then gets the route's first file.
void serve_recorded_routes(FakeHttpServer& server, const std::vector<RecordedRoute>& routes,
                           const PagePicker& pick);

// The JSON text of every request served so far besides GET /__requests, for a peer check to
// compare what an official client sent with what the engine sends:
// [{"method", "path", "query", "headers": {name: value}, "body"}].
void serve_request_log(FakeHttpServer& server);

}  // namespace tavolk::testing
