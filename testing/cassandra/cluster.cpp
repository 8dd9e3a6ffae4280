// The fake node's answers: see cluster.hpp.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster.hpp"

namespace tavolk::testing {
namespace {

// CQL type ids.
constexpr std::uint16_t kBigint = 0x0002;
constexpr std::uint16_t kBoolean = 0x0004;
constexpr std::uint16_t kInt = 0x0009;
constexpr std::uint16_t kTimestamp = 0x000B;
constexpr std::uint16_t kUuid = 0x000C;
constexpr std::uint16_t kText = 0x000D;
constexpr std::uint16_t kInet = 0x0010;

struct Table {
  std::vector<CqlColumn> columns;
  std::vector<std::vector<CqlCell>> rows;
};

CqlColumn column(std::string name, std::uint16_t type) {
  return CqlColumn{std::move(name), cql::type(type)};
}
CqlColumn column(std::string name, cql::Bytes type) {
  return CqlColumn{std::move(name), std::move(type)};
}

cql::Bytes text(std::string_view value) {
  return cql::text(value);
}
cql::Bytes big(std::uint64_t value) {
  return cql::be(value, 8);
}
cql::Bytes integer(std::uint32_t value) {
  return cql::be(value, 4);
}
cql::Bytes address(std::uint8_t last) {
  return cql::Bytes{10, 0, 4, last};
}
// Milliseconds since the epoch of 2026-12-{day} {hour}:{minute} UTC.
cql::Bytes at(int day, int hour, int minute) {
  const std::uint64_t december_first = 1'796'083'200'000ull;  // 2026-12-01T00:00:00Z
  return big(december_first + ((day - 1) * 86'400ull + hour * 3'600ull + minute * 60ull) * 1000);
}
// A map value: the count, then each key and value as a [bytes] element.
cql::Bytes map_value(const std::vector<std::pair<cql::Bytes, cql::Bytes>>& entries) {
  cql::Bytes out = integer(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    for (const auto& piece : {cql::element(key), cql::element(value)})
      out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}
cql::Bytes text_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<cql::Bytes, cql::Bytes>> encoded;
  for (const auto& [key, value] : entries) encoded.emplace_back(text(key), text(value));
  return map_value(encoded);
}
cql::Bytes text_map_type() {
  return cql::map_of(cql::type(kText), cql::type(kText));
}

constexpr std::string_view kHostId = "4f1c2a9e-0b7d-4c61-9a3e-5d2f8e7b6a01";
constexpr std::string_view kSchemaVersion = "e84b3c1d-7f26-3a95-b0c4-19d8e2f7a653";

Table local() {
  return {
      {column("key", kText), column("bootstrapped", kText), column("broadcast_address", kInet),
       column("cluster_name", kText), column("cql_version", kText), column("data_center", kText),
       column("host_id", kUuid), column("listen_address", kInet), column("partitioner", kText),
       column("rack", kText), column("release_version", kText), column("rpc_address", kInet),
       column("schema_version", kUuid), column("tokens", cql::set_of(cql::type(kText)))},
      {{text("local"), text("COMPLETED"), address(11), text("Orders Cluster"), text("3.4.7"),
        text("eu-west"), cql::uuid(kHostId), address(11),
        text("org.apache.cassandra.dht.Murmur3Partitioner"), text("rack1"), text("5.0.2"),
        address(11), cql::uuid(kSchemaVersion), cql::collection({text("-9223372036854775808")})}}};
}

Table peers() {
  const auto peer = [](std::uint8_t last, std::string_view host, std::string_view rack) {
    return std::vector<CqlCell>{address(last),
                                integer(7000),
                                text("eu-west"),
                                cql::uuid(host),
                                text(rack),
                                text("5.0.2"),
                                cql::uuid(kSchemaVersion),
                                cql::collection({text("3074457345618258602")}),
                                address(last),
                                integer(9042)};
  };
  return {{column("peer", kInet), column("peer_port", kInt), column("data_center", kText),
           column("host_id", kUuid), column("rack", kText), column("release_version", kText),
           column("schema_version", kUuid), column("tokens", cql::set_of(cql::type(kText))),
           column("native_address", kInet), column("native_port", kInt)},
          {peer(12, "9b7e5d31-2c48-4f0a-8e6b-3a1d7c9f2e04", "rack2"),
           peer(13, "c2d4e6f8-1a3b-4c5d-9e7f-0a1b2c3d4e05", "rack3")}};
}

Table keyspaces() {
  const auto simple = [](std::string_view name, std::string factor) {
    return std::vector<CqlCell>{text(name), cql::Bytes{1},
                                text_map({{"class", "org.apache.cassandra.locator.SimpleStrategy"},
                                          {"replication_factor", std::move(factor)}})};
  };
  const auto local_only = [](std::string_view name) {
    return std::vector<CqlCell>{
        text(name), cql::Bytes{1},
        text_map({{"class", "org.apache.cassandra.locator.LocalStrategy"}})};
  };
  return {{column("keyspace_name", kText), column("durable_writes", kBoolean),
           column("replication", text_map_type())},
          {{text("analytics"), cql::Bytes{0},
            text_map({{"class", "org.apache.cassandra.locator.NetworkTopologyStrategy"},
                      {"eu-west", "2"}})},
           {text("shop"), cql::Bytes{1},
            text_map({{"class", "org.apache.cassandra.locator.NetworkTopologyStrategy"},
                      {"eu-west", "3"}})},
           local_only("system"),
           simple("system_auth", "1"),
           simple("system_distributed", "3"),
           local_only("system_schema"),
           simple("system_traces", "2")}};
}

// Keyspace, table, id and comment of each table; the catalogue views list these.
const std::vector<std::vector<std::string>> kTables = {
    {"analytics", "daily_totals", "0c8e4f2a-6b1d-11ef-9a3c-2f7e5d1b8a40", "Totals per day"},
    {"shop", "customers", "1a2b3c4d-6b1d-11ef-9a3c-2f7e5d1b8a41", ""},
    {"shop", "orders", "2b3c4d5e-6b1d-11ef-9a3c-2f7e5d1b8a42", "One row per order"},
    {"shop", "orders_by_customer", "3c4d5e6f-6b1d-11ef-9a3c-2f7e5d1b8a43",
     "Orders by customer, newest first"},
    {"system", "compaction_history", "b4fbb8e0-6b1d-11ef-9a3c-2f7e5d1b8a44",
     "week-long compaction history"},
    {"system", "local", "7ad54392-bcdd-35a6-8417-4e047860b377", "information about the local node"},
    {"system", "peers_v2", "c4325fbb-8e5e-3bc2-9f9f-cc0b0ee46fb0", "information about known peers"},
    {"system", "size_estimates", "618f817b-005f-3678-b8a4-53f3930b8e86",
     "per-table primary range size estimates"},
    {"system_schema", "columns", "24101c25-a2ae-3af7-87c1-b40ee1aca33f", "column definitions"},
    {"system_schema", "indexes", "0feb57ac-311f-382f-ba6d-9024d305702f",
     "secondary index definitions"},
    {"system_schema", "keyspaces", "abac5682-dea6-31c5-b535-b3d6cffd0fb6", "keyspace definitions"},
    {"system_schema", "tables", "afddfb9d-bc1e-3068-8056-eed6c302ba09", "table definitions"},
};

Table tables() {
  Table t{{column("keyspace_name", kText), column("table_name", kText), column("id", kUuid),
           column("comment", kText), column("compaction", text_map_type()),
           column("compression", text_map_type())},
          {}};
  for (const auto& entry : kTables) {
    const bool time_series = entry[1] == "daily_totals";
    t.rows.push_back({text(entry[0]), text(entry[1]), cql::uuid(entry[2]), text(entry[3]),
                      text_map({{"class", time_series ? "TimeWindowCompactionStrategy"
                                                      : "SizeTieredCompactionStrategy"},
                                {"max_threshold", "32"},
                                {"min_threshold", "4"}}),
                      text_map({{"chunk_length_in_kb", "16"},
                                {"class", "org.apache.cassandra.io.compress.LZ4Compressor"}})});
  }
  return t;
}

Table columns() {
  Table t{{column("keyspace_name", kText), column("table_name", kText),
           column("column_name", kText), column("kind", kText), column("position", kInt),
           column("type", kText), column("clustering_order", kText)},
          {}};
  const auto add = [&t](std::string_view keyspace, std::string_view table, std::string_view name,
                        std::string_view kind, int position, std::string_view type,
                        std::string_view order) {
    t.rows.push_back({text(keyspace), text(table), text(name), text(kind),
                      integer(static_cast<std::uint32_t>(position)), text(type), text(order)});
  };
  add("analytics", "daily_totals", "day", "partition_key", 0, "date", "none");
  add("analytics", "daily_totals", "region", "clustering", 0, "text", "asc");
  add("analytics", "daily_totals", "total", "regular", -1, "decimal", "none");
  add("shop", "customers", "customer_id", "partition_key", 0, "uuid", "none");
  add("shop", "customers", "email", "regular", -1, "text", "none");
  add("shop", "customers", "name", "regular", -1, "text", "none");
  add("shop", "orders", "order_id", "partition_key", 0, "timeuuid", "none");
  add("shop", "orders", "customer_id", "regular", -1, "uuid", "none");
  add("shop", "orders", "lines", "regular", -1, "list<frozen<line_item>>", "none");
  add("shop", "orders", "status", "regular", -1, "text", "none");
  add("shop", "orders", "total", "regular", -1, "decimal", "none");
  add("shop", "orders_by_customer", "customer_id", "partition_key", 0, "uuid", "none");
  add("shop", "orders_by_customer", "placed_at", "clustering", 0, "timestamp", "desc");
  add("shop", "orders_by_customer", "order_id", "clustering", 1, "timeuuid", "asc");
  add("shop", "orders_by_customer", "total", "regular", -1, "decimal", "none");
  return t;
}

Table indexes() {
  return {{column("keyspace_name", kText), column("table_name", kText), column("index_name", kText),
           column("kind", kText), column("options", text_map_type())},
          {{text("shop"), text("customers"), text("customers_email_idx"), text("COMPOSITES"),
            text_map({{"target", "email"}})},
           {text("shop"), text("orders"), text("orders_status_idx"), text("CUSTOM"),
            text_map({{"class_name", "StorageAttachedIndex"}, {"target", "status"}})}}};
}

Table size_estimates() {
  Table t{{column("keyspace_name", kText), column("table_name", kText),
           column("range_start", kText), column("range_end", kText),
           column("mean_partition_size", kBigint), column("partitions_count", kBigint)},
          {}};
  const auto add = [&t](std::string_view table, std::string_view start, std::string_view end,
                        std::uint64_t size, std::uint64_t count) {
    t.rows.push_back({text("shop"), text(table), text(start), text(end), big(size), big(count)});
  };
  add("customers", "-9223372036854775808", "-3074457345618258603", 412, 4180);
  add("customers", "-3074457345618258603", "3074457345618258602", 398, 4212);
  add("orders", "-9223372036854775808", "-3074457345618258603", 1871, 96400);
  add("orders", "-3074457345618258603", "3074457345618258602", 1904, 95870);
  add("orders_by_customer", "-9223372036854775808", "-3074457345618258603", 22310, 4180);
  return t;
}

Table compaction_history() {
  Table t{{column("id", kUuid), column("keyspace_name", kText), column("columnfamily_name", kText),
           column("compacted_at", kTimestamp), column("bytes_in", kBigint),
           column("bytes_out", kBigint),
           column("rows_merged", cql::map_of(cql::type(kInt), cql::type(kBigint)))},
          {}};
  const auto add = [&t](std::string_view id, std::string_view keyspace, std::string_view table,
                        int day, int hour, std::uint64_t in, std::uint64_t out,
                        std::uint64_t merged_once, std::uint64_t merged_twice) {
    t.rows.push_back(
        {cql::uuid(id), text(keyspace), text(table), at(day, hour, 12), big(in), big(out),
         map_value({{integer(1), big(merged_once)}, {integer(2), big(merged_twice)}})});
  };
  add("5d0a1f40-bc11-11ef-8f2c-6b5e0d3a9c01", "shop", "orders", 17, 9, 214'958'112, 188'406'331,
      412'880, 9'114);
  add("6e1b2051-bc11-11ef-8f2c-6b5e0d3a9c02", "shop", "orders_by_customer", 17, 6, 96'311'040,
      90'027'776, 188'020, 1'204);
  add("7f2c3162-bc11-11ef-8f2c-6b5e0d3a9c03", "system", "local", 16, 23, 10'742, 5'380, 4, 1);
  add("80304273-bc11-11ef-8f2c-6b5e0d3a9c04", "analytics", "daily_totals", 16, 2, 3'145'728,
      3'014'656, 3'650, 0);
  return t;
}

Table orders() {
  Table t{{column("order_id", kUuid), column("customer_id", kUuid), column("status", kText),
           column("placed_at", kTimestamp)},
          {}};
  const char* statuses[] = {"open", "paid", "shipped"};
  for (int i = 0; i < 12; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0a1b2c3d-%04x-11ef-9a3c-2f7e5d1b8a4%x", 0x6b00 + i, i % 16);
    t.rows.push_back({cql::uuid(id), cql::uuid("1a2b3c4d-6b1d-11ef-9a3c-2f7e5d1b8a41"),
                      text(statuses[i % 3]), at(1 + i, 10, i)});
  }
  return t;
}

const std::map<std::string, Table>& catalogue() {
  static const std::map<std::string, Table> all = {
      {"system.local", local()},
      {"system.peers_v2", peers()},
      {"system_schema.keyspaces", keyspaces()},
      {"system_schema.tables", tables()},
      {"system_schema.columns", columns()},
      {"system_schema.indexes", indexes()},
      {"system.size_estimates", size_estimates()},
      {"system.compaction_history", compaction_history()},
      {"shop.orders", orders()},
  };
  return all;
}

std::string trimmed(const std::string& words) {
  const auto first = words.find_first_not_of(" \n\t");
  const auto last = words.find_last_not_of(" \n\t;");
  return first == std::string::npos ? std::string() : words.substr(first, last - first + 1);
}

std::optional<std::size_t> index_of(const Table& table, const std::string& name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    if (table.columns[i].name == name) return i;
  return std::nullopt;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where `word` (ASCII, any case) first stands in `text` at or after `from`.
std::size_t find_word(std::string_view text, std::string_view word, std::size_t from = 0) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) same = lower(text[at + k]) == word[k];
    if (same) return at;
  }
  return std::string_view::npos;
}

// One condition: `column = 'text'` with '' for a quote inside the text.
std::optional<std::pair<std::string, std::string>> condition(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && space(piece[i])) ++i;
  const std::size_t name_start = i;
  while (i < piece.size() && word_char(piece[i])) ++i;
  if (i == name_start) return std::nullopt;
  std::string name(piece.substr(name_start, i - name_start));
  while (i < piece.size() && space(piece[i])) ++i;
  if (i >= piece.size() || piece[i++] != '=') return std::nullopt;
  while (i < piece.size() && space(piece[i])) ++i;
  if (i >= piece.size() || piece[i++] != '\'') return std::nullopt;
  std::string value;
  for (;; ++i) {
    if (i >= piece.size()) return std::nullopt;
    if (piece[i] == '\'') {
      if (i + 1 < piece.size() && piece[i + 1] == '\'') {
        value.push_back('\'');
        ++i;
        continue;
      }
      ++i;
      break;
    }
    value.push_back(piece[i]);
  }
  while (i < piece.size() && space(piece[i])) ++i;
  if (i != piece.size()) return std::nullopt;
  return std::pair{std::move(name), std::move(value)};
}

// The parts of "SELECT list FROM name [WHERE conditions] [LIMIT n][;]", read by a plain scan
// so that a statement of any length costs no stack.
struct SelectParts {
  std::string list, name;
  std::optional<std::string> where;
  std::optional<std::size_t> limit;
};

std::optional<SelectParts> select_parts(std::string_view statement) {
  if (find_word(statement, "select ") != 0) return std::nullopt;
  const std::size_t from = find_word(statement, " from ", 7);
  if (from == std::string_view::npos || from == 7) return std::nullopt;
  SelectParts parts;
  parts.list = std::string(statement.substr(7, from - 7));
  std::string_view rest = statement.substr(from + 6);
  if (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
  // The name: an identifier, or two joined by a dot.
  std::size_t i = 0;
  for (int part = 0; part < 2; ++part) {
    if (i >= rest.size() || !word_char(rest[i]) || (rest[i] >= '0' && rest[i] <= '9'))
      return std::nullopt;
    while (i < rest.size() && word_char(rest[i])) ++i;
    if (part == 0 && !(i + 1 < rest.size() && rest[i] == '.')) break;
    if (part == 0) ++i;
  }
  parts.name = std::string(rest.substr(0, i));
  rest.remove_prefix(i);
  // A LIMIT of digits at the end.
  for (std::size_t at = find_word(rest, " limit "); at != std::string_view::npos;
       at = find_word(rest, " limit ", at + 1)) {
    const std::string_view digits = rest.substr(at + 7);
    if (!digits.empty() && digits.size() < 10 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
      parts.limit = std::stoul(std::string(digits));
      rest = rest.substr(0, at);
      break;
    }
  }
  if (rest.empty()) return parts;
  if (find_word(rest, " where ") != 0 || rest.size() == 7) return std::nullopt;
  parts.where = std::string(rest.substr(7));
  return parts;
}

CqlAnswer select(const std::string& statement) {
  const auto parts = select_parts(statement);
  if (!parts)
    return CqlAnswer::error("line 1:0 this node reads only simple SELECT statements", 0x2000);
  std::string name = parts->name;
  if (name.find('.') == std::string::npos) name = "shop." + name;
  const auto found = catalogue().find(name);
  if (found == catalogue().end()) return CqlAnswer::error("unconfigured table " + parts->name);
  const Table& table = found->second;

  // Conditions: column = 'text', joined by AND.
  std::vector<std::pair<std::size_t, std::string>> conditions;
  if (parts->where) {
    const std::string& rest = *parts->where;
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t end = rest.find(" AND ", start);
      if (end == std::string::npos) end = rest.size();
      const auto one = condition(std::string_view(rest).substr(start, end - start));
      if (!one) return CqlAnswer::error("this node filters only by equality with a text value");
      const auto column = index_of(table, one->first);
      if (!column) return CqlAnswer::error("Undefined column name " + one->first);
      conditions.emplace_back(*column, one->second);
      start = end + 5;
    }
  }

  std::vector<std::size_t> chosen;
  CqlAnswer answer;
  if (trimmed(parts->list) == "*") {
    for (std::size_t i = 0; i < table.columns.size(); ++i) chosen.push_back(i);
  } else {
    const std::string& list = parts->list;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      const std::string wanted = trimmed(list.substr(start, end - start));
      const auto column = index_of(table, wanted);
      if (!column) return CqlAnswer::error("Undefined column name " + wanted);
      chosen.push_back(*column);
      start = end + 1;
    }
  }
  for (std::size_t i : chosen) answer.columns.push_back(table.columns[i]);
  const std::size_t limit = parts->limit.value_or(SIZE_MAX);
  for (const auto& row : table.rows) {
    if (answer.rows.size() >= limit) break;
    const bool kept = std::all_of(conditions.begin(), conditions.end(), [&](const auto& c) {
      const CqlCell& cell = row[c.first];
      return cell && std::string(cell->begin(), cell->end()) == c.second;
    });
    if (!kept) continue;
    std::vector<CqlCell> cells;
    for (std::size_t i : chosen) cells.push_back(row[i]);
    answer.rows.push_back(std::move(cells));
  }
  return answer;
}

}  // namespace

CqlAnswer fake_cluster_answer(const std::string& received) {
  const std::string statement = trimmed(received);
  if (statement.rfind("USE ", 0) == 0) {
    std::string keyspace = trimmed(statement.substr(4));
    if (keyspace.size() >= 2 && keyspace.front() == '"' && keyspace.back() == '"')
      keyspace = keyspace.substr(1, keyspace.size() - 2);
    if (keyspace != "shop" && keyspace != "analytics" && keyspace.rfind("system", 0) != 0)
      return CqlAnswer::error("Keyspace '" + keyspace + "' does not exist");
    CqlAnswer use;
    use.kind = CqlAnswer::Kind::SetKeyspace;
    use.keyspace = keyspace;
    return use;
  }
  return select(statement);
}

}  // namespace tavolk::testing
