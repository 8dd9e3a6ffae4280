/*
 * Builds the server overview: INFO's fields are copied into an Overview, recent slow log entries
 * are added, fixed rules derive insights from it, and the result is written as a JSON value. The
 * order in redis_overview matters, because the rules read the slow command fields and so must run
 * after the slow log. A failing INFO fails the overview, while a slow log or vectors view that
 * cannot be read only leaves its part out. The code also holds helpers shared with the key and
 * memory views: JSON conversion of optional values, the split of the time limit, batch sizes, and
 * the budget and error text for SCAN.
 */
#include <cmath>
#include <limits>

#include "tavolk/core/findings.hpp"
#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {

// A missing value becomes null and not 0, so the reader of the answer can tell an unreported
// figure from a real zero.
json::Value optional_value(const std::optional<std::int64_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// JSON cannot express NaN or infinity, so these become null as well.
json::Value optional_value(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? json::Value(*value) : json::Value(nullptr);
}

json::Value optional_value(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

std::optional<std::uint64_t> json_non_negative_integer(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const json::Number& number = value.as_number();
  if (number.kind() == json::Number::Kind::Unsigned) return number.as_unsigned();
  const std::string& text = number.text();
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    return std::numeric_limits<std::uint64_t>::max();
  return std::nullopt;
}

// Gives the scan the first half of the limit and leaves the rest for asking about the keys it
// found: 3000 ms puts scan_end at 1500 ms and end at 3000 ms. The steady clock keeps a change of
// the system time from moving either one.
ViewDeadline ViewDeadline::from_now(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  return {now + limit / 2, now + limit};
}

// Reads a TYPE reply for display, and answers nothing when the reply has no text. A reply cut by
// its read limit shows what was kept with its full length: abc kept of a 5000-byte bulk string is
// followed by an ellipsis and (5000 bytes).
std::optional<std::string> type_text(const RespValue& reply) {
  auto text = reply.kind == RespValue::Kind::Ok ? std::optional<std::string>(reply.text)
                                                : reply_text(reply);
  if (!text || !reply.cut) return text;
  const std::uint64_t whole =
      reply.kind == RespValue::Kind::Bulk ? reply.total : static_cast<std::uint64_t>(text->size());
  return *text + "\u2026 (" + std::to_string(whole) + " bytes)";
}

// Answers the index after the last key of the batch starting at begin. The first key is taken
// whatever its size; otherwise a name longer than kBatchKeyBytes would give an empty batch and the
// callers' loops would never move on. max_keys must be at least 1 for the same reason.
std::size_t batch_end(const std::vector<std::string>& keys, std::size_t begin,
                      std::size_t max_keys) {
  std::size_t end = begin;
  std::size_t bytes = 0;
  while (end < keys.size() && end - begin < max_keys &&
         (end == begin || bytes + keys[end].size() <= kBatchKeyBytes)) {
    bytes += keys[end].size();
    ++end;
  }
  return end;
}

// Allows a reply the smaller of the usual total and what is left of the budget: 10 MB with 7 MB
// used leaves at most 3 MB. The comparison has to come before the subtraction, because used beyond
// budget would wrap around to a huge unsigned limit.
ReadLimits scan_limits(std::uint64_t budget, std::uint64_t used) {
  ReadLimits limits = ReadLimits::whole();
  limits.keep_total_bytes = used >= budget ? 0 : std::min(limits.keep_total_bytes, budget - used);
  return limits;
}

// Counts the string object along with the name's bytes, so a great many tiny names use up the
// budget too. Where the object takes 32 bytes, a 10-byte key costs 42.
std::uint64_t key_cost(const std::string& key) {
  return key.size() + sizeof(std::string);
}

// The oversized reply is recognised by its exact text, so kReplyTooLarge must stay the text the
// client reports. The message names the whole budget and not the limit of the last reply, which
// may have been small only because earlier replies had used up the rest.
CoreError scan_error(const RespError& error, std::uint64_t budget) {
  if (error.kind == RespError::Kind::Reply && error.text == kReplyTooLarge)
    return CoreError::query("the server's SCAN replies hold more than the " +
                            format_size(static_cast<std::int64_t>(budget)) +
                            " of keys this view reads at once");
  return query_error(error);
}

// Works on the parsed reply alone and sends nothing. The slow command fields and the insights are
// left for redis_overview to fill in.
Overview overview_from_info(const InfoReply& info) {
  Overview o;
  std::tie(o.flavor, o.version) = detect_flavor(info);
  o.mode = info_text(info, "redis_mode");
  // server_mode is consulted only when the reply has no redis_mode.
  if (!o.mode) o.mode = info_text(info, "server_mode");
  o.role = info_text(info, "role");
  o.uptime_seconds = info_int(info, "uptime_in_seconds");
  o.connected_clients = info_int(info, "connected_clients");
  o.blocked_clients = info_int(info, "blocked_clients");
  o.max_clients = info_int(info, "maxclients");
  o.used_memory_bytes = info_int(info, "used_memory");
  o.peak_memory_bytes = info_int(info, "used_memory_peak");
  o.max_memory_bytes = info_int(info, "maxmemory");
  o.eviction_policy = info_text(info, "maxmemory_policy");
  o.fragmentation_ratio = info_float(info, "mem_fragmentation_ratio");
  o.ops_per_second = info_int(info, "instantaneous_ops_per_sec");
  o.hits = info_int(info, "keyspace_hits");
  o.misses = info_int(info, "keyspace_misses");
  if (o.hits && o.misses) {
    // In double precision: two counters near the int64 limit must not overflow the sum.
    double total = static_cast<double>(*o.hits) + static_cast<double>(*o.misses);
    // With no lookups yet the ratio stays empty instead of dividing by zero. 900 hits and 100
    // misses give 0.9.
    if (total > 0) o.hit_ratio = static_cast<double>(*o.hits) / total;
  }
  o.evicted_keys = info_int(info, "evicted_keys");
  o.expired_keys = info_int(info, "expired_keys");
  o.keyspace = info.keyspace;
  o.last_save_status = info_text(info, "rdb_last_bgsave_status");
  // Has three states: empty when the field is missing, true for 1, and false for another number.
  if (auto aof = info_int(info, "aof_enabled")) o.aof_enabled = *aof == 1;
  return o;
}

json::Value overview_to_value(const Overview& o) {
  json::Object out;
  out.set("flavor", o.flavor);
  out.set("version", o.version);
  out.set("mode", optional_value(o.mode));
  out.set("role", optional_value(o.role));
  out.set("uptime_seconds", optional_value(o.uptime_seconds));
  out.set("connected_clients", optional_value(o.connected_clients));
  out.set("blocked_clients", optional_value(o.blocked_clients));
  out.set("max_clients", optional_value(o.max_clients));
  out.set("used_memory_bytes", optional_value(o.used_memory_bytes));
  out.set("peak_memory_bytes", optional_value(o.peak_memory_bytes));
  out.set("max_memory_bytes", optional_value(o.max_memory_bytes));
  out.set("eviction_policy", optional_value(o.eviction_policy));
  out.set("fragmentation_ratio", optional_value(o.fragmentation_ratio));
  out.set("ops_per_second", optional_value(o.ops_per_second));
  out.set("hits", optional_value(o.hits));
  out.set("misses", optional_value(o.misses));
  out.set("hit_ratio", optional_value(o.hit_ratio));
  out.set("evicted_keys", optional_value(o.evicted_keys));
  out.set("expired_keys", optional_value(o.expired_keys));
  json::Array keyspace;
  for (const auto& row : o.keyspace) keyspace.push_back(keyspace_to_value(row));
  out.set("keyspace", std::move(keyspace));
  out.set("last_save_status", optional_value(o.last_save_status));
  out.set("aof_enabled", o.aof_enabled ? json::Value(*o.aof_enabled) : json::Value(nullptr));
  out.set("recent_slow_commands", o.recent_slow_commands);
  // Written as a pair of the command and its duration in microseconds, which redis_insights
  // divides by 1000 to show milliseconds.
  if (o.slowest_recent) {
    out.set("slowest_recent", json::Array{json::Value(o.slowest_recent->first),
                                          json::Value(o.slowest_recent->second)});
  } else {
    out.set("slowest_recent", nullptr);
  }
  json::Array insights;
  for (const auto& insight : o.insights) insights.push_back(insight_to_value(insight));
  out.set("insights", std::move(insights));
  return out;
}

Result<json::Value> redis_overview(RedisSessionState& session) {
  auto connection = session.connection;
  auto info = redis_info(*connection);
  if (!info) return fail(std::move(info).error());
  Overview overview = overview_from_info(*info);
  // If the slow log cannot be read, slowest_recent is not filled here and the slow command rule
  // finds nothing to report.
  if (auto entries = redis_slowlog_entries(*connection, 32)) redis_recent_slow(*entries, overview);
  overview.insights = redis_insights(overview);
  if (session.search_module) {
    // redis_insights has already sorted its own findings, so adding these calls for a second sort.
    if (auto vectors = redis_vectors_view(session, false)) {
      for (auto& insight : vectors->insights) overview.insights.push_back(std::move(insight));
      sort_insights(overview.insights);
    }
  }
  return overview_to_value(overview);
}

namespace {

std::string plural(std::int64_t count) {
  return count == 1 ? "" : "s";
}

// Gives whole percents for titles. The rules compare the unrounded ratio, so a title may show a
// figure that looks equal to the threshold.
std::string percent(double fraction) {
  return format_fixed(fraction * 100, 0);
}

}  // namespace

// Each rule stands by itself and adds at most one finding, and a rule whose main field is missing
// adds none. Missing used memory counts as 0, which also silences the memory limit and
// fragmentation rules, since those need a positive or large figure.
std::vector<Insight> redis_insights(const Overview& o) {
  std::vector<Insight> found;
  std::int64_t used = o.used_memory_bytes.value_or(0);
  std::string policy = o.eviction_policy.value_or("");

  if (o.max_memory_bytes) {
    std::int64_t limit = *o.max_memory_bytes;
    // In Redis a maxmemory of 0 means no limit, so it has its own finding and is kept away from
    // the division below.
    if (limit == 0 && used > 0) {
      found.push_back(insight_with_view(
          insight_evidence(
              insight_with_static_title(
                  "redis.no_memory_limit", Severity::Info, "No memory limit is set",
                  "Without maxmemory the server grows until the operating system runs out of "
                  "memory. Set maxmemory and an eviction policy for caches."),
              "Used", format_size(used)),
          "memory"));
    } else if (limit > 0) {
      double ratio = static_cast<double>(used) / static_cast<double>(limit);
      // Reports from 90 percent. Under noeviction this is critical at once, because reaching the
      // limit makes writes fail; with an evicting policy it becomes critical at 98 percent. So 950
      // of 1000 bytes is a warning with eviction and critical without.
      if (ratio >= 0.9) {
        bool noeviction = policy == "noeviction";
        Insight insight = insight_with_title(
            "redis.memory_limit",
            noeviction || ratio >= 0.98 ? Severity::Critical : Severity::Warning,
            percent(ratio) + "% of maxmemory in use",
            noeviction
                ? "With the noeviction policy, writes start failing with OOM errors once the "
                  "limit is reached."
                : "At the limit the server evicts keys according to the eviction policy.");
        insight = insight_evidence(std::move(insight), "Used", format_size(used));
        insight = insight_evidence(std::move(insight), "Limit", format_size(limit));
        insight = insight_evidence_display(std::move(insight), "Policy", policy);
        found.push_back(insight_with_view(std::move(insight), "memory"));
      }
    }
  }

  // The server's counter runs since its start or its last statistics reset, so this finding stays
  // after evictions have stopped.
  if (o.evicted_keys && *o.evicted_keys > 0) {
    std::int64_t count = *o.evicted_keys;
    Insight insight = insight_with_title(
        "redis.evictions", Severity::Warning,
        int_to_string(count) + " key" + plural(count) + " evicted to stay under maxmemory",
        "Evicted keys are gone. Fine for a cache sized on purpose; a problem if the data was meant "
        "to stay.");
    insight = insight_evidence_number(std::move(insight), "Evicted keys", count);
    insight = insight_evidence_display(std::move(insight), "Policy", policy);
    found.push_back(insight_with_view(std::move(insight), "memory"));
  }

  // The ratio says little on a small server, where the process's own memory outweighs the data, so
  // the rule waits for more than 100 MB (104857600 bytes) in use.
  if (o.fragmentation_ratio && *o.fragmentation_ratio > 1.5 && used > 104857600) {
    std::string ratio = format_fixed(*o.fragmentation_ratio, 2);
    Insight insight = insight_with_title(
        "redis.fragmentation", Severity::Warning, "Memory fragmentation ratio is " + ratio,
        "The process holds noticeably more memory than its data needs. Active defragmentation or "
        "a restart reclaims it.");
    insight = insight_evidence(std::move(insight), "Ratio", ratio);
    insight = insight_evidence(std::move(insight), "Used by data", format_size(used));
    found.push_back(insight_with_view(std::move(insight), "memory"));
  }

  // Needs more than 10000 lookups, so that a few early misses do not raise a warning: 2000 hits
  // and 9000 misses are reported as 18 percent, while 20 and 90 are not. The sum is taken in
  // double so that two huge counters cannot overflow it.
  if (o.hits && o.misses && o.hit_ratio && *o.hit_ratio < 0.8 &&
      static_cast<double>(*o.hits) + static_cast<double>(*o.misses) > 10000) {
    Insight insight = insight_with_title(
        "redis.hit_ratio", Severity::Warning,
        "Only " + percent(*o.hit_ratio) + "% of key lookups find a key",
        "Many reads ask for keys that do not exist: expired too early, evicted, or never written.");
    insight = insight_evidence_number(std::move(insight), "Hits", *o.hits);
    insight = insight_evidence_number(std::move(insight), "Misses", *o.misses);
    found.push_back(std::move(insight));
  }

  // A server that reports no status raises nothing; one that reports something other than ok does,
  // with that status as evidence.
  if (o.last_save_status && *o.last_save_status != "ok") {
    found.push_back(insight_evidence_display(
        insight_with_static_title("redis.last_save_failed", Severity::Critical,
                                  "The last background save failed",
                                  "Snapshots are not being written. A restart would lose data "
                                  "since the last successful save. Check disk space and the "
                                  "server log."),
        "Status", *o.last_save_status));
  }

  // The check for a positive maximum prevents a division by zero. The threshold itself counts:
  // 8000 of 10000 clients is reported.
  if (o.connected_clients && o.max_clients && *o.max_clients > 0 &&
      static_cast<double>(*o.connected_clients) / static_cast<double>(*o.max_clients) >= 0.8) {
    Insight insight = insight_with_title(
        "redis.client_limit", Severity::Warning,
        int_to_string(*o.connected_clients) + " of " + int_to_string(*o.max_clients) +
            " client connections in use",
        "New clients are refused at the limit. Look for connection leaks or missing pooling.");
    insight = insight_evidence_number(std::move(insight), "Clients", *o.connected_clients);
    found.push_back(insight_with_view(std::move(insight), "clients"));
  }

  if (o.blocked_clients && *o.blocked_clients > 0) {
    std::int64_t count = *o.blocked_clients;
    Insight insight = insight_with_title(
        "redis.blocked_clients", Severity::Info,
        int_to_string(count) + " client" + plural(count) + " waiting on blocking commands",
        "Clients in BLPOP, XREAD BLOCK and similar commands. Normal for queue consumers.");
    insight = insight_evidence_number(std::move(insight), "Blocked clients", count);
    found.push_back(insight_with_view(std::move(insight), "clients"));
  }

  // The severity follows the slowest command and not the number of slow ones. Durations are in
  // microseconds, so 99999 is still informational, while 250000 is a warning shown as 250.0 ms.
  if (o.slowest_recent && o.recent_slow_commands > 0) {
    const auto& [command, duration] = *o.slowest_recent;
    Insight insight = insight_with_title(
        "redis.slow_commands", duration < 100000 ? Severity::Info : Severity::Warning,
        int_to_string(o.recent_slow_commands) + " slow command" + plural(o.recent_slow_commands) +
            " in the last 15 minutes",
        "The server runs commands one at a time, so every client waits while a slow one runs. "
        "KEYS, large ranges and long scripts are the usual causes.");
    insight = insight_evidence(
        std::move(insight), "Slowest",
        command + " " + format_fixed(static_cast<double>(duration) / 1000, 1) + " ms");
    found.push_back(insight_with_view(std::move(insight), "slowlog"));
  }

  sort_insights(found);
  return found;
}

}  // namespace tavolk::redis
