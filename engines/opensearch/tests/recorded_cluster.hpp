// The recorded cluster: routes.txt's answers from the fixtures folder on a fake server.
// Used by the engine's golden-report tests and by the fake that the official client checks.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tavolk/testing/fake_http_server.hpp"

namespace tavolk::opensearch::test {

inline std::string read_fixture(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void serve_recorded_cluster(testing::FakeHttpServer& server,
                                   const std::filesystem::path& fixtures) {
  std::istringstream routes(read_fixture(fixtures / "routes.txt"));
  std::string line;
  while (std::getline(routes, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string method, path, file;
    fields >> method >> path >> file;
    server.route(method, path, testing::FakeAnswer{.body = read_fixture(fixtures / file)});
  }
}

}  // namespace tavolk::opensearch::test
