// A fake Qdrant server for the official client's check: serves the recorded answers of the
// engine's test fixtures (the folder is the only argument) on 127.0.0.1, prints "port N",
// and runs until its standard input closes. GET /__requests answers the requests captured so
// far, so the check can compare what the official client sent with what our client sends.
#include <iostream>
#include <string>

#include "tavolk/core/json/value.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_http_server.hpp"

#include <fstream>
#include <sstream>

namespace {

using tavolk::testing::CapturedRequest;
using tavolk::testing::FakeAnswer;
using tavolk::testing::FakeHttpServer;

FakeAnswer recorded(const std::string& folder, const std::string& name, int status = 200) {
  std::ifstream in(folder + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  FakeAnswer answer;
  answer.status = status;
  answer.body = text.str();
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavolk-fake-qdrant FIXTURES_FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  FakeHttpServer server;
  server.route("GET", "/", recorded(folder, "root.json"));
  server.route("GET", "/collections", recorded(folder, "collections.json"));
  server.route("GET", "/collections/products", recorded(folder, "collection_products.json"));
  server.route("GET", "/collections/images", recorded(folder, "collection_images.json"));
  server.route("GET", "/collections/Articles",
               recorded(folder, "collection_articles_missing.json", 404));
  server.route("GET", "/cluster", recorded(folder, "cluster.json"));
  server.route("POST", "/collections/products/points/scroll",
               recorded(folder, "scroll_page1.json"));
  server.route("POST", "/collections/products/points/query", recorded(folder, "query.json"));
  server.route("POST", "/collections/products/points/count", recorded(folder, "count.json"));
  server.route("POST", "/collections/products/points", recorded(folder, "retrieve.json"));
  server.route("GET", "/__requests", [&server](const CapturedRequest&) {
    tavolk::json::Array list;
    for (const CapturedRequest& r : server.requests()) {
      if (r.path == "/__requests") continue;
      tavolk::json::Object headers;
      for (const auto& [name, value] : r.headers) headers.set(name, value);
      list.emplace_back(tavolk::json::Object{{"method", r.method},
                                             {"path", r.path},
                                             {"query", r.query},
                                             {"headers", std::move(headers)},
                                             {"body", r.body}});
    }
    FakeAnswer answer;
    answer.body = tavolk::json::write(std::move(list));
    return answer;
  });
  std::cout << "port " << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
