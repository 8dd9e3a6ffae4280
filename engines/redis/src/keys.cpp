#include "answer.hpp"
#include "tavolk/core/json/write.hpp"
#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {
namespace {

// One page never sends more SCANs than this, so a pattern that matches nothing in a large
// keyspace still answers.
constexpr int kMaxScans = 100;
constexpr std::int64_t kMaxCount = 1000;
// What a row takes besides its key's name: the member names, a type as it is shown (its kept
// bytes escaped and its length), a lifetime and a size.
constexpr std::size_t kRowRoom = 512;
// What closes the answer.
constexpr std::size_t kKeysEnd = 64;

// What the page tells of a key; a key that got no answer in time reads as unknown, -2, null.
struct KeyFacts {
  std::string type = "unknown";
  std::int64_t ttl_ms = -2;
};

// The page's names as its rows write them (quoted, valid UTF-8), as many of them, from the
// first, as fit `room` with `row_room` more for each row.
std::vector<std::string> shown_names(const std::vector<std::string>& page, std::size_t room,
                                     std::size_t row_room) {
  std::vector<std::string> names;
  std::size_t used = 0;
  for (const auto& key : page) {
    // Every byte of a name writes as one at least, and the quotes add two.
    if (used + row_room + key.size() + 2 > room) break;
    std::string name;
    json::append_quoted(name, key);
    if (used + row_room + name.size() > room) break;
    used += row_room + name.size();
    names.push_back(std::move(name));
  }
  return names;
}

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

Result<std::string> redis_keys_answer(RedisSessionState& session, const json::Value& params) {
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
    auto scan = reply_as_scan(std::move(*reply));
    if (!scan) return fail(query_error(scan.error()));
    for (auto& key : scan->second) {
      kept += key_cost(key);
      page.push_back(std::move(key));
    }
    cursor = scan->first;
    if (cursor == 0 || static_cast<std::int64_t>(page.size()) >= p.count) break;
  }

  AnswerText answer(kViewAnswerBytes);
  answer.append(R"({"db":)");
  answer.integer(session.database);
  answer.append(R"(,"pattern":)");
  if (!answer.quoted(p.pattern, kViewAnswerBytes / 2)) answer.quoted(cut_text(p.pattern, 200));
  answer.append(R"(,"cursor":")" + std::to_string(cursor) + R"(","keys":[)");
  // The rows are listed as far as they fit the answer, keys as the server named them; the
  // rest of the page is left out before anything is asked about it, and the answer says so.
  const std::vector<std::string> names = shown_names(page, answer.room(kKeysEnd), kRowRoom);
  bool truncated = names.size() < page.size();
  page.resize(names.size());

  // Past the view's end the page's keys are still listed (the cursor has moved past them),
  // with what their types and lifetimes read as when there is no reply.
  // Past the connection's limit too: the keys are the page's, whatever came too late.
  std::vector<KeyFacts> facts(page.size());
  std::size_t typed = 0;
  for (std::size_t begin = 0; begin < page.size();) {
    const std::size_t end = batch_end(page, begin, kBatchKeys);
    RespConnection::Encoded batch;
    std::vector<ReadLimits> limits;
    for (std::size_t i = begin; i < end; ++i) {
      append_command(batch.bytes, {"TYPE", page[i]});
      append_command(batch.bytes, {"PTTL", page[i]});
      limits.push_back(ReadLimits::short_value(kTypeReplyBytes));
      limits.push_back(ReadLimits::short_value(kNumberReplyBytes));
    }
    batch.count = limits.size();
    auto replies = connection->pipeline(batch, limits, deadline.end);
    if (!replies) {
      if (replies.error().kind != RespError::Kind::Timeout)
        return fail(query_error(replies.error()));
      time_limited = true;
      break;
    }
    for (std::size_t i = begin; i < end && 2 * (i - begin) + 1 < replies->size(); ++i) {
      const RespValue& type = (*replies)[2 * (i - begin)];
      const RespValue& ttl = (*replies)[2 * (i - begin) + 1];
      std::optional<std::string> type_name;
      if (type.kind == RespValue::Kind::Bulk || type.kind == RespValue::Kind::Simple ||
          type.kind == RespValue::Kind::Ok)
        type_name = type_text(type);
      facts[i].type = type_name ? std::move(*type_name) : std::string("unknown");
      facts[i].ttl_ms = ttl.kind == RespValue::Kind::Integer ? ttl.integer : std::int64_t{-2};
    }
    typed = end;
    begin = end;
  }

  // Sizes, for the keys whose types came: one that cannot be read leaves the page without any.
  std::vector<std::optional<std::int64_t>> sizes;
  for (std::size_t begin = 0; begin < typed;) {
    const std::size_t end = batch_end(page, begin, kBatchKeys);
    RespConnection::Encoded batch;
    for (std::size_t i = begin; i < end; ++i)
      append_command(batch.bytes, {"MEMORY", "USAGE", page[i]});
    batch.count = end - begin;
    auto replies = connection->pipeline(
        batch, std::vector<ReadLimits>{ReadLimits::short_value(kNumberReplyBytes)}, deadline.end);
    bool all = static_cast<bool>(replies);
    if (!replies && replies.error().kind == RespError::Kind::Timeout) time_limited = true;
    for (std::size_t i = 0; all && i < replies->size(); ++i) {
      auto size = reply_as_optional_int((*replies)[i]);
      all = static_cast<bool>(size);
      if (all) sizes.push_back(*size);
    }
    if (!all) {
      sizes.clear();
      break;
    }
    begin = end;
  }
  page.clear();

  std::string row;
  for (std::size_t i = 0; i < names.size(); ++i) {
    row = i == 0 ? R"({"key":)" : R"(,{"key":)";
    row += names[i];
    row += R"(,"type":)";
    json::append_quoted(row, facts[i].type);
    row += R"(,"ttl_ms":)" + std::to_string(facts[i].ttl_ms) + R"(,"bytes":)";
    row += i < sizes.size() && sizes[i] ? std::to_string(*sizes[i]) : std::string("null");
    row += '}';
    if (!answer.append(row, kKeysEnd)) {
      truncated = true;
      break;
    }
  }
  answer.append(time_limited ? R"(],"time_limited":true)" : R"(],"time_limited":false)");
  answer.append(truncated ? R"(,"truncated":true})" : R"(,"truncated":false})");
  return std::move(answer).take();
}

}  // namespace tavolk::redis
