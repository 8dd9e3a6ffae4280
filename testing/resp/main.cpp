// A fake Redis 8 with the search module and vector sets, for the end-to-end suite: three search
// indexes (HNSW with a float32 field, FLAT with float64 and indexing failures, one without
// vector fields) and two vector sets, plus enough of INFO, CLIENT, SLOWLOG and SCAN for the
// other screens to open. Listens on 127.0.0.1, prints "port N", and runs until its standard
// input closes.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/testing/fake_resp_server.hpp"

namespace {

namespace fake = tavolk::testing::resp;
using tavolk::testing::FakeRespServer;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

const char* const kInfo =
    "# Server\r\nredis_version:8.0.2\r\nredis_mode:standalone\r\nuptime_in_seconds:86400\r\n"
    "# Clients\r\nconnected_clients:3\r\nmaxclients:10000\r\nblocked_clients:0\r\n"
    "# Memory\r\nused_memory:268435456\r\nused_memory_rss:301989888\r\n"
    "used_memory_peak:285212672\r\nused_memory_dataset:201326592\r\nmaxmemory:1073741824\r\n"
    "maxmemory_policy:noeviction\r\nmem_fragmentation_ratio:1.12\r\nmem_allocator:jemalloc-5.3."
    "0\r\n"
    "# Persistence\r\nrdb_last_bgsave_status:ok\r\naof_enabled:0\r\n"
    "# Stats\r\ninstantaneous_ops_per_sec:120\r\nkeyspace_hits:9000\r\nkeyspace_misses:1000\r\n"
    "evicted_keys:0\r\nexpired_keys:4\r\n"
    "# Replication\r\nrole:master\r\n"
    "# Keyspace\r\ndb0:keys=12042,expires=0,avg_ttl=0\r\n";

std::string pairs(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> frames;
  for (const auto& [name, value] : fields) {
    frames.push_back(fake::bulk(name));
    frames.push_back(value);
  }
  return fake::array(frames);
}

std::string index_info(const std::string& name) {
  if (name == "idx:docs") {
    return pairs({
        {"index_name", fake::bulk(name)},
        {"index_definition",
         pairs({{"key_type", fake::bulk("HASH")}, {"prefixes", fake::texts({"doc:"})}})},
        {"attributes",
         fake::array({fake::texts({"identifier",
                                   "embedding",
                                   "attribute",
                                   "embedding",
                                   "type",
                                   "VECTOR",
                                   "algorithm",
                                   "HNSW",
                                   "data_type",
                                   "FLOAT32",
                                   "dim",
                                   "768",
                                   "distance_metric",
                                   "COSINE",
                                   "M",
                                   "16",
                                   "ef_construction",
                                   "200",
                                   "ef_runtime",
                                   "10",
                                   "epsilon",
                                   "0.01"}),
                      fake::texts({"identifier", "title", "attribute", "title", "type", "TEXT"})})},
        {"num_docs", fake::bulk("12000")},
        {"indexing", fake::integer(0)},
        {"percent_indexed", fake::bulk("1")},
        {"hash_indexing_failures", fake::integer(0)},
        {"number_of_uses", fake::integer(342)},
        {"vector_index_sz_mb", fake::bulk("38.5")},
        {"total_index_memory_sz_mb", fake::bulk("41.25")},
        {"Index Errors", pairs({{"indexing failures", fake::integer(0)},
                                {"last indexing error", fake::bulk("N/A")},
                                {"last indexing error key", fake::bulk("N/A")}})},
    });
  }
  if (name == "idx:products") {
    return pairs({
        {"index_name", fake::bulk(name)},
        {"index_definition", pairs({{"key_type", fake::bulk("JSON")},
                                    {"prefixes", fake::texts({"product:", "sku:"})}})},
        {"attributes",
         fake::array({fake::texts({"identifier", "$.vec", "attribute", "vec", "type", "VECTOR",
                                   "algorithm", "FLAT", "data_type", "FLOAT64", "dim", "384",
                                   "distance_metric", "L2", "block_size", "1024"})})},
        {"num_docs", fake::bulk("2950")},
        {"indexing", fake::integer(1)},
        {"percent_indexed", fake::bulk("0.62")},
        {"hash_indexing_failures", fake::integer(50)},
        {"vector_index_sz_mb", fake::bulk("8.75")},
        {"Index Errors",
         pairs({{"indexing failures", fake::integer(50)},
                {"last indexing error", fake::bulk("Could not add vector with blob size 1536")},
                {"last indexing error key", fake::bulk("product:9041")}})},
    });
  }
  return pairs({
      {"index_name", fake::bulk(name)},
      {"index_definition",
       pairs({{"key_type", fake::bulk("HASH")}, {"prefixes", fake::texts({""})}})},
      {"attributes",
       fake::array(
           {fake::texts({"identifier", "level", "attribute", "level", "type", "TAG"}),
            fake::texts({"identifier", "message", "attribute", "message", "type", "TEXT"})})},
      {"num_docs", fake::bulk("88")},
      {"indexing", fake::integer(0)},
      {"hash_indexing_failures", fake::integer(0)},
  });
}

std::optional<std::string> answer(const std::vector<std::string>& command) {
  if (command.empty()) return fake::error("ERR empty command");
  const std::string name = upper(command[0]);
  const std::string sub = command.size() > 1 ? upper(command[1]) : "";
  if (name == "INFO") return fake::bulk(kInfo);
  if (name == "PING") return fake::simple("PONG");
  if (name == "CLIENT" && sub == "SETNAME") return fake::simple("OK");
  if (name == "CLIENT" && sub == "ID") return fake::integer(7);
  if (name == "CLIENT" && sub == "LIST")
    return fake::bulk(
        "id=7 addr=127.0.0.1:50000 laddr=127.0.0.1:6379 fd=8 name=Tavolk age=5 idle=0 flags=N "
        "db=0 sub=0 psub=0 ssub=0 multi=-1 qbuf=0 qbuf-free=0 argv-mem=0 multi-mem=0 obl=0 oll=0 "
        "omem=0 tot-mem=22272 events=r cmd=client|list user=default lib-name= lib-ver= resp=2\n");
  if (name == "COMMAND" && sub == "INFO") {
    // Only VADD is asked about: its presence says the server has vector sets.
    return fake::array({fake::array({fake::bulk("vadd"), fake::integer(-1)})});
  }
  if (name == "FT._LIST") return fake::texts({"idx:docs", "idx:products", "idx:logs"});
  if (name == "FT.INFO" && command.size() > 1) {
    if (command[1] == "idx:docs" || command[1] == "idx:products" || command[1] == "idx:logs")
      return index_info(command[1]);
    return fake::error("Unknown index name");
  }
  if (name == "SCAN") {
    bool vector_sets = false;
    for (std::size_t i = 1; i + 1 < command.size(); ++i)
      if (upper(command[i]) == "TYPE" && command[i + 1] == "vectorset") vector_sets = true;
    return fake::array({fake::bulk("0"),
                        fake::texts(vector_sets ? std::vector<std::string>{"emb:faces", "emb:songs"}
                                                : std::vector<std::string>{})});
  }
  if (name == "VINFO" && command.size() > 1) {
    const bool faces = command[1] == "emb:faces";
    return pairs({{"quant-type", fake::bulk(faces ? "int8" : "bin")},
                  {"vector-dim", fake::integer(faces ? 512 : 128)},
                  {"size", fake::integer(faces ? 40000 : 125000)},
                  {"max-level", fake::integer(faces ? 6 : 7)},
                  {"hnsw-m", fake::integer(faces ? 16 : 32)}});
  }
  if (name == "MEMORY" && sub == "USAGE" && command.size() > 2)
    return fake::integer(command[2] == "emb:faces" ? 31457280 : 9437184);
  if (name == "MEMORY") return fake::array({});
  if (name == "SLOWLOG" && sub == "GET") return fake::array({});
  if (name == "SLOWLOG" && sub == "LEN") return fake::integer(0);
  if (name == "TIME") return fake::texts({"1797500000", "0"});
  if (name == "CONFIG" && sub == "GET" && command.size() > 2) {
    const std::string& parameter = command[2];
    std::string value = parameter == "slowlog-log-slower-than" ? "10000"
                        : parameter == "slowlog-max-len"       ? "128"
                                                               : "";
    if (value.empty()) return fake::array({});
    return fake::texts({parameter, value});
  }
  return fake::error("ERR unknown command '" + command[0] + "'");
}

}  // namespace

int main() {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) { return answer(command); });
  std::cout << "port " << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
