// tavolk-fake-mongodb: the fake MongoDB server as a process of its own, with a fixed script,
// for the check with the official Node.js driver. Prints "port N" once it listens and
// serves until its standard input closes.
//
// Script: user "tavolk" with password "peer-secret" in "admin"; database "shop" with the
// collection "items" of 120 documents {_id: i, name: "item i"} for i = 0..119.
#include <cstdio>
#include <string>

#include "tavolk/testing/fake_mongodb.hpp"

int main() {
  using tavolk::testing::Document;
  using tavolk::testing::FakeMongoServer;
  FakeMongoServer::Options options;
  options.user = FakeMongoServer::User{"tavolk", "peer-secret", "admin"};
  FakeMongoServer server(options);
  std::vector<Document> items;
  for (int i = 0; i < 120; ++i) {
    items.push_back(tavolk::testing::document_from_json(
        "{\"_id\": " + std::to_string(i) + ", \"name\": \"item " + std::to_string(i) + "\"}"));
  }
  server.add_collection("shop", "items", std::move(items));
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
