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
  const std::uint64_t budget = session.options.view_key_bytes;
  std::uint64_t kept = 0;
  for (int scans = 0; scans < kMaxScans;) {
    // The page so far, with the last cursor the server answered, once the scan's time is up.
    if (std::chrono::steady_clock::now() >= deadline.scan_end) {
      time_limited = true;
      break;
    }
    auto reply =
        connection->command({"SCAN", std::to_string(cursor), "MATCH", p.pattern, "COUNT", hint},
                            scan_limits(budget, kept), deadline.scan_end);
    ++scans;
    if (!reply) {
      // No reply in time (the view's own end, or the connection's limit while earlier
      // requests given up on are still being answered): the page found so far.
      if (reply.error().kind == RespError::Kind::Timeout) {
        time_limited = true;
        break;
      }
      return fail(scan_error(reply.error(), budget));
    }
    auto scan = reply_as_scan(*reply);
    if (!scan) return fail(query_error(scan.error()));
    for (auto& key : scan->second) {
      kept += key_cost(key);
      page.push_back(std::move(key));
    }
    cursor = scan->first;
    if (cursor == 0 || static_cast<std::int64_t>(page.size()) >= p.count) break;
  }

  json::Array rows;
  if (!page.empty()) {
    // Past the view's end the page's keys are still listed (the cursor has moved past them),
    // with what their types and lifetimes read as when there is no reply.
    // Past the connection's limit too: the keys are the page's, whatever came too late.
    std::vector<std::vector<std::string>> types;
    std::vector<ReadLimits> type_limits;
    types.reserve(page.size() * 2);
    type_limits.reserve(page.size() * 2);
    for (const auto& key : page) {
      types.push_back({"TYPE", key});
      types.push_back({"PTTL", key});
      type_limits.push_back(ReadLimits::short_value(kTypeReplyBytes));
      type_limits.push_back(ReadLimits::short_value(kNumberReplyBytes));
    }
    auto type_replies = connection->pipeline(types, type_limits, deadline.end);
    if (!type_replies) {
      if (type_replies.error().kind != RespError::Kind::Timeout)
        return fail(query_error(type_replies.error()));
      time_limited = true;
    }

    std::optional<std::vector<std::optional<std::int64_t>>> bytes;
    if (type_replies) {
      std::vector<std::vector<std::string>> sizes;
      sizes.reserve(page.size());
      for (const auto& key : page) sizes.push_back({"MEMORY", "USAGE", key});
      auto size_replies = connection->pipeline(
          sizes, std::vector<ReadLimits>{ReadLimits::short_value(kNumberReplyBytes)}, deadline.end);
      if (!size_replies && size_replies.error().kind == RespError::Kind::Timeout)
        time_limited = true;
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
      std::optional<std::string> type_name;
      if (type && (type->kind == RespValue::Kind::Bulk || type->kind == RespValue::Kind::Simple ||
                   type->kind == RespValue::Kind::Ok))
        type_name = type_text(*type);
      row.set("type", type_name ? std::move(*type_name) : std::string("unknown"));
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
