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
  const ViewDeadline deadline = ViewDeadline::from_now(session.options.view_limit);
  auto connection = session.connection;
  std::string hint = std::to_string(p.count >= 101 ? p.count : 100);
  bool time_limited = false;

  std::uint64_t cursor = p.cursor;
  std::vector<std::string> page;
  for (int scans = 0; scans < kMaxScans;) {
    // The page so far, with the last cursor the server answered, once the scan's time is up.
    if (std::chrono::steady_clock::now() >= deadline.scan_end) {
      time_limited = true;
      break;
    }
    auto reply = connection->command(
        {"SCAN", std::to_string(cursor), "MATCH", p.pattern, "COUNT", hint}, deadline.scan_end);
    ++scans;
    if (!reply) {
      if (stopped_at(reply.error(), deadline.scan_end)) {
        time_limited = true;
        break;
      }
      return fail(query_error(reply.error()));
    }
    auto scan = reply_as_scan(*reply);
    if (!scan) return fail(query_error(scan.error()));
    for (auto& key : scan->second) page.push_back(std::move(key));
    cursor = scan->first;
    if (cursor == 0 || static_cast<std::int64_t>(page.size()) >= p.count) break;
  }

  json::Array rows;
  if (!page.empty()) {
    // Past the view's end the page's keys are still listed (the cursor has moved past them),
    // with what their types and lifetimes read as when there is no reply.
    std::vector<std::vector<std::string>> types;
    types.reserve(page.size() * 2);
    for (const auto& key : page) {
      types.push_back({"TYPE", key});
      types.push_back({"PTTL", key});
    }
    auto type_replies = connection->pipeline(types, deadline.end);
    if (!type_replies) {
      if (!stopped_at(type_replies.error(), deadline.end))
        return fail(query_error(type_replies.error()));
      time_limited = true;
    }

    std::optional<std::vector<std::optional<std::int64_t>>> bytes;
    if (type_replies) {
      std::vector<std::vector<std::string>> sizes;
      sizes.reserve(page.size());
      for (const auto& key : page) sizes.push_back({"MEMORY", "USAGE", key});
      auto size_replies = connection->pipeline(sizes, deadline.end);
      if (!size_replies && stopped_at(size_replies.error(), deadline.end)) time_limited = true;
      if (size_replies) {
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
    }

    std::size_t rows_count = page.size();
    if (type_replies) rows_count = std::min(rows_count, type_replies->size() / 2);
    if (bytes) rows_count = std::min(rows_count, bytes->size());
    for (std::size_t i = 0; i < rows_count; ++i) {
      json::Object row;
      row.set("key", to_valid_utf8(page[i]));
      const RespValue* type = type_replies ? &(*type_replies)[2 * i] : nullptr;
      const RespValue* ttl = type_replies ? &(*type_replies)[2 * i + 1] : nullptr;
      if (type && type->kind == RespValue::Kind::Bulk)
        row.set("type", to_valid_utf8(type->text));
      else if (type && (type->kind == RespValue::Kind::Simple || type->kind == RespValue::Kind::Ok))
        row.set("type", type->text);
      else
        row.set("type", "unknown");
      row.set("ttl_ms",
              ttl && ttl->kind == RespValue::Kind::Integer ? ttl->integer : std::int64_t{-2});
      row.set("bytes", bytes ? optional_value((*bytes)[i]) : json::Value(nullptr));
      rows.push_back(std::move(row));
    }
  }

  json::Object out;
  out.set("db", session.database);
  out.set("pattern", p.pattern);
  out.set("cursor", std::to_string(cursor));
  out.set("keys", std::move(rows));
  out.set("time_limited", time_limited);
  return out;
}

}  // namespace tavolk::redis
