// The fake CQL server as a process, for the official driver's check (peer_check.js): prints
// "port N" once it listens and serves until its standard input closes.
//   peer_server [--tls FOLDER] [--account USER:PASSWORD]
// With --tls it writes the test CA into FOLDER (ca.pem there) and serves TLS.
#include <cstring>
#include <iostream>
#include <string>

#include "tavolk/testing/fake_cql_server.hpp"

using namespace tavolk::testing;

namespace {

CqlColumn col(std::string name, cql::Bytes type) {
  return CqlColumn{std::move(name), std::move(type)};
}

CqlAnswer local_row() {
  CqlAnswer a;
  a.columns = {col("key", cql::type(0x000D)),
               col("bootstrapped", cql::type(0x000D)),
               col("broadcast_address", cql::type(0x0010)),
               col("cluster_name", cql::type(0x000D)),
               col("cql_version", cql::type(0x000D)),
               col("data_center", cql::type(0x000D)),
               col("host_id", cql::type(0x000C)),
               col("listen_address", cql::type(0x0010)),
               col("partitioner", cql::type(0x000D)),
               col("rack", cql::type(0x000D)),
               col("release_version", cql::type(0x000D)),
               col("rpc_address", cql::type(0x0010)),
               col("schema_version", cql::type(0x000C)),
               col("tokens", cql::set_of(cql::type(0x000D)))};
  a.rows = {{cql::text("local"), cql::text("COMPLETED"), cql::Bytes{127, 0, 0, 1},
             cql::text("Fake Cluster"), cql::text("3.4.5"), cql::text("dc1"),
             cql::uuid("11111111-2222-4333-8444-555555555555"), cql::Bytes{127, 0, 0, 1},
             cql::text("org.apache.cassandra.dht.Murmur3Partitioner"), cql::text("rack1"),
             cql::text("4.1.3"), cql::Bytes{127, 0, 0, 1},
             cql::uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), cql::collection({cql::text("0")})}};
  return a;
}

// Two rows over one column per type: the first holds a value in each column, the second holds
// none. The row is filled in two stages, with the nested values put in by index afterwards.
CqlAnswer everything() {
  const std::string m = "org.apache.cassandra.db.marshal.";
  CqlAnswer a;
  a.columns = {
      col("ascii", cql::type(0x0001)),
      col("bigint", cql::type(0x0002)),
      col("blob", cql::type(0x0003)),
      col("boolean", cql::type(0x0004)),
      col("counter", cql::type(0x0005)),
      col("decimal", cql::type(0x0006)),
      col("double", cql::type(0x0007)),
      col("float", cql::type(0x0008)),
      col("int", cql::type(0x0009)),
      col("timestamp", cql::type(0x000B)),
      col("uuid", cql::type(0x000C)),
      col("text", cql::type(0x000D)),
      col("varint", cql::type(0x000E)),
      col("timeuuid", cql::type(0x000F)),
      col("inet", cql::type(0x0010)),
      col("date", cql::type(0x0011)),
      col("time", cql::type(0x0012)),
      col("smallint", cql::type(0x0013)),
      col("tinyint", cql::type(0x0014)),
      col("duration", cql::custom(m + "DurationType")),
      col("list", cql::list_of(cql::type(0x000D))),
      col("set", cql::set_of(cql::type(0x0009))),
      col("map", cql::map_of(cql::type(0x0009), cql::type(0x000D))),
      col("udt",
          cql::udt("ks", "person", {{"name", cql::type(0x000D)}, {"age", cql::type(0x0009)}})),
      col("tuple", cql::tuple_of({cql::type(0x0009), cql::type(0x000D)})),
      col("vector", cql::custom(m + "VectorType(" + m + "FloatType, 3)")),
  };
  // Values are in CQL's binary form. The bigint is -2 in two's complement. The decimal is a
  // four-byte scale of 1 and then the unscaled 15, so 1.5. The varint 0xff7f is 65407 - 65536 =
  // -129. A date counts days with 1970-01-01 at 0x80000000, and a time counts nanoseconds since
  // midnight: 47109 seconds are 13:05:09. Duration parts are zigzag coded, so 2, 4, 6 mean 1, 2,
  // 3.
  std::vector<CqlCell> row = {
      cql::text("plain"),
      cql::be(0xFFFFFFFFFFFFFFFEull, 8),
      cql::Bytes{0x00, 0xff},
      cql::Bytes{1},
      cql::be(42, 8),
      cql::Bytes{0, 0, 0, 1, 0x0f},       // 1.5
      cql::be(0x3FB999999999999Aull, 8),  // 0.1
      cql::be(0x3F000000, 4),             // 0.5
      cql::be(0xFFFFFFFF, 4),             // -1
      cql::be(1709298309042ull, 8),
      cql::uuid("123e4567-e89b-12d3-a456-426614174000"),
      cql::text("it's"),
      cql::Bytes{0xff, 0x7f},  // -129
      cql::uuid("50554d6e-29bb-11e5-b345-feff819cdc9f"),
      cql::Bytes{10, 1, 2, 3},
      cql::be(0x80000000u + 19783, 4),  // 2024-03-01
      cql::be(47109000000042ull, 8),    // 13:05:09.000000042
      cql::be(300, 2),
      cql::Bytes{0xfb},     // -5
      cql::Bytes{2, 4, 6},  // 1mo2d3ns
      cql::collection({cql::text("a"), cql::text("b")}),
      cql::collection({cql::be(1, 4), cql::be(2, 4)}),
      cql::collection({cql::be(1, 4), cql::text("x")}),
      cql::Bytes{},  // replaced below
      cql::Bytes{},  // replaced below
      cql::Bytes{},  // replaced below
  };
  // A UDT value is its fields in declared order, name and then age, each as an element of its own
  // with no count in front.
  auto udt = cql::element(cql::text("Ann"));
  auto age = cql::element(cql::be(30, 4));
  udt.insert(udt.end(), age.begin(), age.end());
  // The indexes 22 to 25 follow the column order above (map, udt, tuple, vector), so a column
  // added before them shifts all four.
  row[23] = udt;
  auto tuple = cql::element(cql::be(7, 4));
  auto z = cql::element(cql::text("z"));
  tuple.insert(tuple.end(), z.begin(), z.end());
  row[24] = tuple;
  // Floats have a fixed size, so the vector's elements stand bare, without lengths or a count:
  // 1.0, 2.5 and -3.0 make twelve bytes, matching the 3 in the column's type.
  auto vector = cql::be(0x3F800000, 4);
  for (auto v : {0x40200000u, 0xC0400000u}) {
    auto b = cql::be(v, 4);
    vector.insert(vector.end(), b.begin(), b.end());
  }
  row[25] = vector;
  // A map value is a collection of alternating keys and values: one pair here.
  row[22] = cql::be(1, 4);
  for (const auto& piece : {cql::element(cql::be(1, 4)), cql::element(cql::text("x"))}) {
    row[22]->insert(row[22]->end(), piece.begin(), piece.end());
  }
  a.rows.push_back(row);
  // nullopt is a missing value, whereas an empty Bytes would be a value of length zero. Sizing the
  // row by the columns keeps the two in step.
  a.rows.push_back(std::vector<CqlCell>(a.columns.size(), std::nullopt));
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  FakeCqlOptions options;
  std::optional<TempFolder> keep;
  // Flags are read in pairs with their values. A last flag without a value is passed over, and so
  // is an unknown flag together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--tls") {
      options.tls = make_test_certificates(value);
    } else if (flag == "--account") {
      // The first colon splits the account, so a password may hold colons itself: "ann:a:b" is
      // user "ann" with password "a:b".
      auto colon = value.find(':');
      options.account = std::pair{value.substr(0, colon), value.substr(colon + 1)};
    }
  }
  FakeCqlServer server(options);
  server.script([](const std::string& cql) -> CqlAnswer {
    // Matching by prefix also takes in the query with a WHERE clause behind it. The other SELECT
    // texts below must match to the letter.
    if (cql.starts_with("SELECT * FROM system.local")) return local_row();
    if (cql == "SELECT * FROM system.peers") {
      // Columns without rows: the node knows no peers, so a driver finds no further hosts to
      // connect to.
      CqlAnswer a;
      a.columns = {col("peer", cql::type(0x0010)),
                   col("rpc_address", cql::type(0x0010)),
                   col("data_center", cql::type(0x000D)),
                   col("rack", cql::type(0x000D)),
                   col("host_id", cql::type(0x000C)),
                   col("release_version", cql::type(0x000D)),
                   col("tokens", cql::set_of(cql::type(0x000D)))};
      return a;
    }
    if (cql == "SELECT k FROM ks.numbers") {
      CqlAnswer a;
      a.columns = {col("k", cql::type(0x0009))};
      // The keys run from 0 to 299 in order, so a row lost or repeated by a client shows in the
      // sequence.
      for (std::uint32_t i = 0; i < 300; ++i) a.rows.push_back({cql::be(i, 4)});
      return a;
    }
    if (cql == "SELECT * FROM ks.everything") return everything();
    // The answer names "ks" whatever keyspace the statement asks for.
    if (cql.starts_with("USE ")) {
      CqlAnswer a;
      a.kind = CqlAnswer::Kind::SetKeyspace;
      a.keyspace = "ks";
      return a;
    }
    // The error carries the whole statement, so a query without an answer here can be read from
    // the client's failure.
    return CqlAnswer::error("unconfigured table " + cql);
  });
  // The script is set before the port is printed, so a client that waits for this line finds the
  // answers in place. std::endl flushes, without which the line could sit in the buffer of a pipe
  // while the loop below blocks.
  std::cout << "port " << server.port() << std::endl;
  std::string line;
  // Input lines are read and dropped. The end of input ends the loop, so the process also stops
  // when a parent holding the other end of the pipe exits.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
