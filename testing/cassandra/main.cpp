// tavolk-fake-cql: the fake Cassandra node as a process of its own, for the interface's
// end-to-end suites. Prints "port N" once it listens and serves until its standard input
// closes; no authentication, no TLS. What it answers: cluster.hpp.
#include <iostream>
#include <string>

#include "cluster.hpp"

int main() {
  tavolk::testing::FakeCqlServer server;
  server.script(tavolk::testing::fake_cluster_answer);
  std::cout << "port " << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
