#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {
namespace {

// One page never sends more SCANs than this, so a pattern that matches nothing in a large
// keyspace still answers.
constexpr int kMaxScans = 100;
constexpr std::int64_t kMaxCount = 1000;

}  // namespace

Result<KeysParams> keys_params(const json::Value& params) {
  KeysParams out;
  if (!params.is_object()) return out;
  if (const auto* pattern = params.find("pattern");
      pattern && pattern->is_string() && !pattern->as_string().empty())
    out.pattern = pattern->as_string();
  if (const auto* cursor = params.find("cursor"); cursor && cursor->is_string()) {
    auto parsed = parse_unsigned(cursor->as_string());
    if (!parsed) return fail(CoreError::invalid_input("cursor must be a number"));
    out.cursor = *parsed;
  }
  if (const auto* count = params.find("count")) {
    if (auto n = json_non_negative_integer(*count)) {
      out.count = *n == 0                                      ? 1
                  : *n > static_cast<std::uint64_t>(kMaxCount) ? kMaxCount
                                                               : static_cast<std::int64_t>(*n);
    }
  }
  return out;
}

Result<json::Value> redis_keys_view(RedisSessionState& session, const json::Value& params) {
  auto read = keys_params(params);
  if (!read) return fail(std::move(read).error());
  const KeysParams& p = *read;
  auto connection = session.connection;
  std::string hint = std::to_string(p.count >= 101 ? p.count : 100);

  std::uint64_t cursor = p.cursor;
  std::vector<std::string> page;
  for (int scans = 0; scans < kMaxScans;) {
    auto reply =
        connection->command({"SCAN", std::to_string(cursor), "MATCH", p.pattern, "COUNT", hint});
    ++scans;
    if (!reply) return fail(query_error(reply.error()));
    auto scan = reply_as_scan(*reply);
    if (!scan) return fail(query_error(scan.error()));
    for (auto& key : scan->second) page.push_back(std::move(key));
    cursor = scan->first;
    if (cursor == 0 || static_cast<std::int64_t>(page.size()) >= p.count) break;
  }

  json::Array rows;
  if (!page.empty()) {
    std::vector<std::vector<std::string>> types;
    types.reserve(page.size() * 2);
    for (const auto& key : page) {
      types.push_back({"TYPE", key});
      types.push_back({"PTTL", key});
    }
    auto type_replies = connection->pipeline(types);
    if (!type_replies) return fail(query_error(type_replies.error()));

    std::vector<std::vector<std::string>> sizes;
    sizes.reserve(page.size());
    for (const auto& key : page) sizes.push_back({"MEMORY", "USAGE", key});
    std::optional<std::vector<std::optional<std::int64_t>>> bytes;
    if (auto size_replies = connection->pipeline(sizes)) {
      std::vector<std::optional<std::int64_t>> read_sizes;
      bool all = true;
      for (const auto& reply : *size_replies) {
        auto size = reply_as_optional_int(reply);
        if (!size) {
          all = false;
          break;
        }
        read_sizes.push_back(*size);
      }
      if (all) bytes = std::move(read_sizes);
    }

    std::size_t rows_count = std::min(page.size(), type_replies->size() / 2);
    if (bytes) rows_count = std::min(rows_count, bytes->size());
    for (std::size_t i = 0; i < rows_count; ++i) {
      const RespValue& type = (*type_replies)[2 * i];
      const RespValue& ttl = (*type_replies)[2 * i + 1];
      json::Object row;
      row.set("key", to_valid_utf8(page[i]));
      if (type.kind == RespValue::Kind::Bulk)
        row.set("type", to_valid_utf8(type.text));
      else if (type.kind == RespValue::Kind::Simple || type.kind == RespValue::Kind::Ok)
        row.set("type", type.text);
      else
        row.set("type", "unknown");
      row.set("ttl_ms", ttl.kind == RespValue::Kind::Integer ? ttl.integer : std::int64_t{-2});
      row.set("bytes", bytes ? optional_value((*bytes)[i]) : json::Value(nullptr));
      rows.push_back(std::move(row));
    }
  }

  json::Object out;
  out.set("db", session.database);
  out.set("pattern", p.pattern);
  out.set("cursor", std::to_string(cursor));
  out.set("keys", std::move(rows));
  return out;
}

}  // namespace tavolk::redis
