#include <algorithm>
#include <chrono>
#include <map>

#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {
namespace {

// What an entry shows of a logged command: its first arguments, each cut to a length the
// list can show.
constexpr std::size_t kMaxArgs = 32;
constexpr std::size_t kMaxArgCharacters = 200;
// Entries younger than this count as recent on the overview.
constexpr std::int64_t kRecentSeconds = 900;

std::optional<std::string> non_empty_text(const RespValue& value) {
  auto text = reply_text(value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::int64_t local_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

std::optional<SlowlogEntry> redis_slowlog_entry(const RespValue& row, std::int64_t now) {
  if (!row.is_list() || row.items.size() < 4) return std::nullopt;
  auto timestamp = reply_int(row.items[1]);
  if (!timestamp) return std::nullopt;
  SlowlogEntry entry;
  const RespValue& args = row.items[3];
  if (args.is_list()) {
    for (const auto& arg : args.items) {
      if (entry.args.size() == kMaxArgs) break;
      if (auto text = reply_text(arg))
        entry.args.push_back(cut_characters(*text, kMaxArgCharacters));
    }
  }
  auto id = reply_int(row.items[0]);
  auto duration = reply_int(row.items[2]);
  if (!id || !duration) return std::nullopt;
  entry.id = *id;
  entry.timestamp = *timestamp;
  entry.duration_us = *duration;
  entry.command = entry.args.empty() ? std::string() : unicode_upper(entry.args.front());
  if (row.items.size() >= 5) entry.client_addr = non_empty_text(row.items[4]);
  if (row.items.size() >= 6) entry.client_name = non_empty_text(row.items[5]);
  // Subtraction in 128 bits: a timestamp far in the past must not overflow.
  __int128 age = static_cast<__int128>(now) - static_cast<__int128>(*timestamp);
  entry.age_seconds = age > 0 ? static_cast<std::int64_t>(std::min<__int128>(
                                    age, std::numeric_limits<std::int64_t>::max()))
                              : 0;
  return entry;
}

Result<std::vector<SlowlogEntry>> redis_slowlog_entries(RespConnection& connection,
                                                        unsigned count) {
  auto reply = connection.command({"SLOWLOG", "GET", std::to_string(count)});
  if (!reply) return fail(query_error(reply.error()));
  std::optional<std::int64_t> server_now;
  if (auto time = connection.command({"TIME"})) {
    if (auto pair = reply_as_text_pair(*time)) server_now = parse_int(pair->first);
  }
  std::int64_t now = server_now ? *server_now : local_now();
  std::vector<SlowlogEntry> entries;
  if (reply->is_list()) {
    for (const auto& row : reply->items)
      if (auto entry = redis_slowlog_entry(row, now)) entries.push_back(std::move(*entry));
  }
  return entries;
}

void redis_recent_slow(const std::vector<SlowlogEntry>& entries, Overview& overview) {
  overview.recent_slow_commands = 0;
  overview.slowest_recent.reset();
  for (const auto& entry : entries) {
    if (entry.age_seconds > kRecentSeconds) continue;
    ++overview.recent_slow_commands;
    if (!overview.slowest_recent || entry.duration_us >= overview.slowest_recent->second)
      overview.slowest_recent = std::pair(entry.command, entry.duration_us);
  }
}

std::optional<std::int64_t> redis_config_number(RespConnection& connection,
                                                const std::string& name) {
  auto reply = connection.command({"CONFIG", "GET", name});
  if (!reply) return std::nullopt;
  if ((reply->is_list() || reply->kind == RespValue::Kind::Map) && reply->items.size() >= 2)
    return reply_int(reply->items[1]);
  return std::nullopt;
}

json::Value slowlog_report(const std::vector<SlowlogEntry>& entries,
                           std::optional<std::int64_t> length,
                           std::optional<std::int64_t> threshold_us,
                           std::optional<std::int64_t> max_length) {
  struct Totals {
    std::int64_t count = 0, total_us = 0, max_us = 0;
  };
  std::map<std::string, Totals> groups;
  json::Array rows;
  for (const auto& entry : entries) {
    Totals& totals = groups[entry.command];
    totals.count += 1;
    totals.total_us = saturating_add(totals.total_us, entry.duration_us);
    totals.max_us = std::max(totals.max_us, entry.duration_us);

    json::Object row;
    row.set("id", entry.id);
    row.set("timestamp", entry.timestamp);
    row.set("age_seconds", entry.age_seconds);
    row.set("duration_us", entry.duration_us);
    row.set("command", entry.command);
    json::Array args;
    for (const auto& arg : entry.args) args.push_back(arg);
    row.set("args", std::move(args));
    row.set("client_addr", optional_value(entry.client_addr));
    row.set("client_name", optional_value(entry.client_name));
    rows.push_back(std::move(row));
  }
  // The map iterates in byte order of the command, so a stable sort by total keeps that as
  // the order of equal totals.
  std::vector<std::pair<std::string, Totals>> sorted(groups.begin(), groups.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.total_us > b.second.total_us;
  });
  json::Array commands;
  for (const auto& [command, totals] : sorted) {
    json::Object item;
    item.set("command", command);
    item.set("count", totals.count);
    item.set("total_us", totals.total_us);
    item.set("max_us", totals.max_us);
    commands.push_back(std::move(item));
  }
  json::Object out;
  out.set("entries", std::move(rows));
  out.set("length", optional_value(length));
  out.set("threshold_us", optional_value(threshold_us));
  out.set("max_length", optional_value(max_length));
  out.set("commands", std::move(commands));
  return out;
}

Result<json::Value> redis_slowlog_view(RedisSessionState& session) {
  auto connection = session.connection;
  auto entries = redis_slowlog_entries(*connection, 128);
  if (!entries) return fail(std::move(entries).error());
  std::optional<std::int64_t> length;
  if (auto reply = connection->command({"SLOWLOG", "LEN"})) {
    if (auto number = reply_as_int(*reply)) length = *number;
  }
  auto threshold = redis_config_number(*connection, "slowlog-log-slower-than");
  auto max_length = redis_config_number(*connection, "slowlog-max-len");
  return slowlog_report(*entries, length, threshold, max_length);
}

}  // namespace tavolk::redis
