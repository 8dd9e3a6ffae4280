/*
 * Answers the memory view as JSON text: server-wide figures first, then a measured sample of the
 * session database's keys, grouped by name pattern. redis_memory_answer sends INFO, then MEMORY
 * STATS, then lets sample_keys run SCAN and the TYPE and MEMORY USAGE batches, one after another
 * on the session's connection. INFO has to come first, because its keyspace row gives the key
 * count that the sample is scaled by. One deadline taken at the start bounds the steps after INFO,
 * and running out of time shortens the sample instead of failing the view. summarize_sample turns
 * the measured rows into the two lists, and write_sample_lists cuts those to the room left in the
 * answer.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "answer.hpp"
#include "tavolk/core/json/write.hpp"
#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {
namespace {

constexpr std::int64_t kDefaultSample = 2000;
constexpr std::int64_t kMinSample = 100;
constexpr std::int64_t kMaxSample = 20000;
// What the view reads of MEMORY STATS: a few dozen figures, one more per database.
constexpr std::uint64_t kMemoryStatsBytes = 1u << 20;
// Both lists are cut after they are sorted by bytes, so the smallest entries are the ones dropped.
// This cut does not set the answer's truncated flag.
constexpr std::size_t kMaxPatterns = 50;
constexpr std::size_t kMaxLargest = 25;

// A figure the server does not report counts as 0, which lets memory_breakdown add up names
// without checking each one.
std::int64_t stat(const std::unordered_map<std::string, std::int64_t>& stats, const char* name) {
  auto found = stats.find(name);
  return found == stats.end() ? 0 : found->second;
}

}  // namespace

// Cuts the key after its first separator and writes a star for the rest: user:42:name becomes
// user:*. A key without a separator, or one that starts with a separator, is its own pattern, so
// :a stays :a.
std::string key_pattern(std::string_view key) {
  std::size_t i = 0;
  while (i < key.size()) {
    // next_code_point moves i past the character it reads, so the character's start is kept first.
    // The separators are one byte each, which makes at + 1 the end of the prefix.
    std::size_t at = i;
    char32_t c = next_code_point(key, i);
    if (c == '/' || c == ':' || c == '|') {
      if (at == 0) return std::string(key);
      return std::string(key.substr(0, at + 1)) + "*";
    }
  }
  return std::string(key);
}

// Splits total.allocated into named parts, largest first. Without that total there is nothing to
// take the remainder from, so the list is empty; that is also the result when MEMORY STATS failed
// and the map holds nothing.
std::vector<std::pair<std::string, std::int64_t>> memory_breakdown(
    const std::unordered_map<std::string, std::int64_t>& stats, const InfoReply& info) {
  std::vector<std::pair<std::string, std::int64_t>> parts;
  if (stats.empty() || !stats.contains("total.allocated")) return parts;
  std::int64_t data = stats.contains("dataset.bytes")
                          ? stat(stats, "dataset.bytes")
                          : info_int(info, "used_memory_dataset").value_or(0);
  parts.emplace_back("Data", data);
  parts.emplace_back("Server at startup", stat(stats, "startup.allocated"));
  parts.emplace_back("Client buffers", stat(stats, "clients.normal"));
  parts.emplace_back("Replication",
                     saturating_add(saturating_add(stat(stats, "replication.backlog"),
                                                   stat(stats, "clients.slaves")),
                                    stat(stats, "replica.fullsync.buffer")));
  parts.emplace_back(
      "Scripts and functions",
      saturating_add(saturating_add(stat(stats, "lua.caches"), stat(stats, "functions.caches")),
                     stat(stats, "script.VMs")));
  parts.emplace_back("AOF buffer", stat(stats, "aof.buffer"));
  // What the named parts leave of the total is shown as key overhead: 1000 allocated with 700
  // named gives 300. Parts that add up to more than the total would give a negative remainder; it
  // becomes 0 and is then dropped with the other empty parts.
  std::int64_t named = 0;
  for (const auto& part : parts) named = saturating_add(named, part.second);
  std::int64_t overhead = 0;
  if (__builtin_sub_overflow(stat(stats, "total.allocated"), named, &overhead)) overhead = 0;
  parts.emplace_back("Key overhead", overhead < 1 ? 0 : overhead);
  std::erase_if(parts, [](const auto& part) { return part.second <= 0; });
  // Being stable, the sort keeps parts of equal size in the order they were added above.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return parts;
}

// A missing sample, or one that is not a whole non-negative number, means the default of 2000.
// Others are brought into range: 5 becomes 100 and 50000 becomes 20000.
std::int64_t memory_sample_size(const json::Value& params) {
  if (!params.is_object()) return kDefaultSample;
  const json::Value* sample = params.find("sample");
  auto n = sample ? json_non_negative_integer(*sample) : std::nullopt;
  if (!n) return kDefaultSample;
  // The clamp works on the unsigned value before the cast. The other way round, a number past the
  // int64 range could turn negative and end up as the minimum.
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(*n, kMinSample, kMaxSample));
}

// Takes the rows by value because it sorts and cuts that same vector into the largest list, once
// the patterns have been totalled from all of it. database_keys counts only when complete is
// false.
MemorySample summarize_sample(std::vector<KeyMemory> rows, bool complete,
                              std::int64_t database_keys) {
  MemorySample sample;
  sample.scanned = rows.size();
  sample.complete = complete;
  // With 2000 rows from a database of 50000 keys the scale is 25, so 3 MB measured in a pattern is
  // estimated at 75 MB. The max keeps the scale from falling below 1 when INFO counted fewer keys
  // than were measured, and the check for empty rows avoids a division by zero.
  double scale = 1.0;
  if (!complete && !rows.empty()) {
    auto scanned = static_cast<std::int64_t>(rows.size());
    scale = static_cast<double>(std::max(database_keys, scanned)) / static_cast<double>(scanned);
  }
  struct Totals {
    std::int64_t keys = 0, bytes = 0;
    std::map<std::string, std::uint64_t> types;
  };
  std::map<std::string, Totals> totals;
  for (const auto& row : rows) {
    Totals& t = totals[key_pattern(row.key)];
    t.keys += 1;
    t.bytes = saturating_add(t.bytes, row.bytes);
    t.types[row.type] += 1;
  }
  for (auto& [pattern, t] : totals) {
    PatternMemory p;
    p.pattern = pattern;
    p.keys = t.keys;
    p.bytes = t.bytes;
    // Multiplied in double and brought back by saturate_to_int, since the bytes times the scale
    // may be more than an int64 holds.
    double estimate = static_cast<double>(t.bytes) * scale;
    p.estimated_bytes = saturate_to_int(estimate);
    // A pattern may mix types; the one with the most keys stands for it, so three hashes and two
    // strings show as hash. Sizes play no part in this choice.
    std::uint64_t best = 0;
    for (const auto& [type, count] : t.types) {
      if (count > best) {  // the map runs in byte order, so the first of equal counts stays
        best = count;
        p.type = type;
      }
    }
    sample.patterns.push_back(std::move(p));
  }
  // The patterns came in byte order; a stable sort by bytes keeps it among equals.
  std::stable_sort(sample.patterns.begin(), sample.patterns.end(),
                   [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  if (sample.patterns.size() > kMaxPatterns) sample.patterns.resize(kMaxPatterns);
  // Equal sizes fall back to key order, so the cut does not depend on the order the rows came in.
  // When the server gave no sizes, every row has 0 bytes and the list holds the first names in
  // byte order.
  std::sort(rows.begin(), rows.end(), [](const KeyMemory& a, const KeyMemory& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.key < b.key;
  });
  if (rows.size() > kMaxLargest) rows.resize(kMaxLargest);
  sample.largest = std::move(rows);
  return sample;
}

// Works in two stages. SCAN collects names until the cursor comes back to 0, enough keys are found
// or scan_end passes; the names are then sorted and measured in pipelined batches until
// deadline.end. A timeout in either stage keeps what has arrived so far, while a SCAN error or a
// batch that fails even without sizes fails the view.
Result<MemorySample> sample_keys(RespConnection& connection, std::int64_t sample_size,
                                 std::int64_t database_keys, const ViewDeadline& deadline,
                                 std::uint64_t key_budget) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t cursor = 0;
  std::vector<std::string> keys;
  // Adds up over the whole scan: each SCAN may keep only what earlier replies left of key_budget.
  std::uint64_t kept = 0;
  bool complete = false;
  bool time_limited = false;
  // sample_size must not be negative, as the cast would turn it into an enormous target.
  // memory_sample_size answers at least 100.
  const auto wanted = static_cast<std::size_t>(sample_size);
  for (;;) {
    // A server whose cursor never comes back to 0 (or that returns no keys) would keep the
    // scan going for ever; past the scan's time the keys found so far are the sample.
    if (Clock::now() >= deadline.scan_end) {
      time_limited = true;
      break;
    }
    auto reply = connection.command({"SCAN", std::to_string(cursor), "COUNT", "500"},
                                    scan_limits(key_budget, kept), deadline.scan_end);
    if (!reply) {
      // No reply in time (the view's own end, or the connection's limit while earlier
      // requests given up on are still being answered): the keys found so far.
      if (reply.error().kind == RespError::Kind::Timeout) {
        time_limited = true;
        break;
      }
      return fail(scan_error(reply.error(), key_budget));
    }
    auto scan = reply_as_scan(std::move(*reply));
    if (!scan) return fail(query_error(scan.error()));
    for (auto& key : scan->second) {
      kept += key_cost(key);
      keys.push_back(std::move(key));
    }
    cursor = scan->first;
    if (cursor == 0) {
      complete = true;
      break;
    }
    if (keys.size() >= wanted) break;
  }
  if (keys.size() > wanted) keys.resize(wanted);
  // SCAN may return the same key more than once, and a repeat would count twice in its pattern.
  // unique removes only neighbours, hence the sort, which also means that the byte limit below
  // leaves out the last names in byte order.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Keys past what the view measures at once are left out, as keys the time limit leaves out.
  const std::size_t found = keys.size();
  // The name that takes the sum past kMeasuredKeyBytes is left out together with those after it.
  // If that is the very first name, nothing is measured.
  std::size_t measured = 0;
  for (std::uint64_t bytes = 0; measured < keys.size(); ++measured) {
    bytes += keys[measured].size();
    if (bytes > kMeasuredKeyBytes) break;
  }
  keys.resize(measured);
  keys.shrink_to_fit();

  std::vector<KeyMemory> rows;
  rows.reserve(keys.size());
  for (std::size_t start = 0; start < keys.size();) {
    if (Clock::now() >= deadline.end) {
      time_limited = true;
      break;
    }
    const std::size_t end = batch_end(keys, start);
    std::vector<ReadLimits> limits;
    for (std::size_t i = start; i < end; ++i) {
      limits.push_back(ReadLimits::short_value(kTypeReplyBytes));
      limits.push_back(ReadLimits::short_value(kNumberReplyBytes));
    }
    // Sends two commands for each key, in step with the two limits pushed above, so replies 2i and
    // 2i + 1 belong to key start + i. Without sizes, an ECHO of 0 takes the place of MEMORY USAGE,
    // which keeps that pairing and gives the row 0 bytes.
    auto batch = [&](bool sizes) {
      RespConnection::Encoded commands;
      for (std::size_t i = start; i < end; ++i) {
        append_command(commands.bytes, {"TYPE", keys[i]});
        if (sizes)
          append_command(commands.bytes, {"MEMORY", "USAGE", keys[i]});
        else
          append_command(commands.bytes, {"ECHO", "0"});
      }
      commands.count = limits.size();
      return connection.pipeline(commands, limits, deadline.end);
    };
    auto replies = batch(true);
    // A server that refuses MEMORY USAGE still gets its keys counted, with no sizes.
    if (!replies && replies.error().kind != RespError::Kind::Timeout) replies = batch(false);
    if (!replies) {
      if (replies.error().kind == RespError::Kind::Timeout) {
        time_limited = true;
        break;
      }
      return fail(query_error(replies.error()));
    }
    for (std::size_t i = 0; i < replies->size() / 2 && start + i < end; ++i) {
      KeyMemory row;
      // The raw name was needed for the commands; the row keeps valid UTF-8 because it ends up in
      // JSON. A key deleted since the SCAN still gets a row, and a size that cannot be read counts
      // as 0.
      row.key = to_valid_utf8(keys[start + i]);
      row.type = type_text((*replies)[2 * i]).value_or("");
      row.bytes = reply_int((*replies)[2 * i + 1]).value_or(0);
      rows.push_back(std::move(row));
      // Its row holds it from now on.
      std::string().swap(keys[start + i]);
    }
    start = end;
  }
  // Keys found but not measured make the rows a sample of what was found, however complete
  // the scan was.
  if (rows.size() < found) {
    complete = false;
    // With 2000 keys found, 1500 measured and an INFO count of 1800, the count is raised to 2000,
    // so the scale becomes 2000 / 1500, about 1.33.
    database_keys = std::max(database_keys, static_cast<std::int64_t>(found));
  }
  MemorySample sample = summarize_sample(std::move(rows), complete, database_keys);
  sample.time_limited = time_limited;
  // Covers only names left out by kMeasuredKeyBytes; keys the clock left out show in time_limited.
  sample.truncated = measured < found;
  return sample;
}

namespace {

// The pattern and key lists as far as they fit while `keep` bytes stay free for what closes
// the answer (and for the lists' own brackets): the patterns may take half of what is left,
// the keys the rest. Answers whether any was left out.
bool write_sample_lists(AnswerText& answer, const MemorySample& sample, std::size_t keep) {
  bool left_out = false;
  std::string item;
  // Writes one list up to the first row that does not fit, even if a later, shorter one would, so
  // the list stays an unbroken run from the largest down.
  auto list = [&](std::string_view head, std::size_t count, std::size_t list_keep, auto write) {
    answer.append(head);
    for (std::size_t i = 0; i < count; ++i) {
      // The comma goes into the buffer before the writer takes it over, so comma and row are
      // appended or refused together and no comma is left dangling before the closing bracket.
      item = i > 0 ? "," : "";
      json::Writer out(json::Style::Compact, std::move(item));
      write(out, i);
      item = out.take();
      if (!answer.append(item, list_keep)) {
        left_out = true;
        break;
      }
    }
    answer.append("]");
  };
  auto number = [](json::Writer& out, std::string_view name, std::int64_t value) {
    out.key(name);
    out.signed_integer(value);
  };
  // If 1000 bytes are left beyond a keep of 64, the pattern rows must leave 564 free. Room the
  // patterns do not use goes to the keys.
  list(R"("patterns":[)", sample.patterns.size(), keep + answer.room(keep) / 2,
       [&](json::Writer& out, std::size_t i) {
         const PatternMemory& p = sample.patterns[i];
         out.begin_object();
         out.member("pattern", p.pattern);
         number(out, "keys", p.keys);
         number(out, "bytes", p.bytes);
         number(out, "estimated_bytes", p.estimated_bytes);
         out.member("type", p.type);
         out.end_object();
       });
  list(R"(,"largest":[)", sample.largest.size(), keep, [&](json::Writer& out, std::size_t i) {
    const KeyMemory& k = sample.largest[i];
    out.begin_object();
    out.member("key", k.key);
    out.member("type", k.type);
    number(out, "bytes", k.bytes);
    out.end_object();
  });
  return left_out;
}

}  // namespace

// Only INFO and the sample can fail this view. An error from MEMORY STATS leaves the map empty,
// and the breakdown is then an empty array.
Result<std::string> redis_memory_answer(RedisSessionState& session, const json::Value& params) {
  const ViewDeadline deadline = ViewDeadline::from_now(session.options.view_limit);
  auto connection = session.connection;
  auto info = redis_info(*connection);
  if (!info) return fail(std::move(info).error());
  // INFO has no keyspace row for a database without keys, so the count stays 0 there.
  std::int64_t database_keys = 0;
  for (const auto& row : info->keyspace) {
    if (row.db == session.database) {
      database_keys = row.keys;
      break;
    }
  }
  std::unordered_map<std::string, std::int64_t> stats;
  ReadLimits stats_limits = ReadLimits::whole();
  stats_limits.keep_total_bytes = kMemoryStatsBytes;
  // Shares scan_end with the SCAN, so a slow reply here takes time from the scan and not from the
  // measuring that follows.
  if (auto reply = connection->command({"MEMORY", "STATS"}, stats_limits, deadline.scan_end))
    stats = reply_int_map(*reply);
  auto sample = sample_keys(*connection, memory_sample_size(params), database_keys, deadline,
                            session.options.view_key_bytes);
  if (!sample) return fail(std::move(sample).error());

  json::Writer head;
  head.begin_object();
  auto figure = [&](std::string_view name, const json::Value& value) {
    head.key(name);
    head.value(value);
  };
  figure("used_bytes", optional_value(info_int(*info, "used_memory")));
  figure("rss_bytes", optional_value(info_int(*info, "used_memory_rss")));
  figure("peak_bytes", optional_value(info_int(*info, "used_memory_peak")));
  figure("max_bytes", optional_value(info_int(*info, "maxmemory")));
  figure("eviction_policy", optional_value(info_text(*info, "maxmemory_policy")));
  figure("allocator", optional_value(info_text(*info, "mem_allocator")));
  figure("fragmentation_ratio", optional_value(info_float(*info, "mem_fragmentation_ratio")));
  figure("fragmentation_bytes", optional_value(info_int(*info, "mem_fragmentation_bytes")));
  head.key("breakdown");
  head.begin_array();
  for (const auto& [name, bytes] : memory_breakdown(stats, *info)) {
    head.begin_object();
    head.member("name", name);
    head.key("bytes");
    head.signed_integer(bytes);
    head.end_object();
  }
  head.end_array();
  head.key("keys");
  head.signed_integer(database_keys);
  head.key("sample");
  head.begin_object();
  head.key("scanned");
  head.unsigned_integer(sample->scanned);
  head.key("complete");
  head.boolean(sample->complete);
  head.key("time_limited");
  head.boolean(sample->time_limited);
  // The rest of the sample's object is written below; the writer closes nothing more.
  std::string text = head.take();
  *info = InfoReply();

  // The figures come from replies read within bounds; the lists are what the answer bounds.
  AnswerText answer(text.size() + kViewAnswerBytes);
  // After the last pattern row at most 34 fixed bytes follow: a bracket, the 12 that open the
  // largest list, its bracket, and the 20 of the longer ending.
  constexpr std::size_t kEnd = 64;
  answer.append(text);
  answer.append(",");
  const bool left_out = write_sample_lists(answer, *sample, kEnd);
  // The first brace closes the sample and the second the whole answer; the head left both open.
  answer.append(sample->truncated || left_out ? R"(,"truncated":true}})"
                                              : R"(,"truncated":false}})");
  return std::move(answer).take();
}

}  // namespace tavolk::redis
