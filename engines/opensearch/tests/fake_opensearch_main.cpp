// The recorded cluster on a loopback port, for the official client's check: prints the port
// on one line, then serves until its standard input closes.
#include <iostream>
#include <string>

#include "recorded_cluster.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavolk_opensearch_fake FIXTURES_DIR\n";
    return 2;
  }
  tavolk::testing::FakeHttpServer server;
  tavolk::opensearch::test::serve_recorded_cluster(server, argv[1]);
  std::cout << server.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
