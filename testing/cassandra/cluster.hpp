// The answers of the fake Cassandra node that tavolk-fake-cql serves: one of three nodes in
// cluster "Orders Cluster" (data centre "eu-west") holding the system tables the diagnostic
// views read (system.local, system.peers_v2, the system_schema catalogue, size estimates and
// compaction history) and the keyspace "shop". It answers "USE" and
// "SELECT cols|* FROM table [WHERE col = 'text' [AND ...]] [LIMIT n]" over those tables, as
// a node would; anything else is an Invalid error. Statements are read by a plain scan, so
// one of any length is answered.
//
// Thread safety: a pure function over constant tables.
#pragma once

#include <string>

#include "tavolk/testing/fake_cql_server.hpp"

namespace tavolk::testing {

CqlAnswer fake_cluster_answer(const std::string& statement);

}  // namespace tavolk::testing
