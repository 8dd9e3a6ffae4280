// The views of a Redis session and their pure parts: the report records, the readers of
// replies into them, and the health rules.
//
// Thread safety: views send on the session's shared connection, which several requests use
// at once; they take no lock and keep nothing between loads. The pure functions keep no
// state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "info.hpp"
#include "session.hpp"
#include "tavolk/core/insight.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/request_budget.hpp"

namespace tavolk::redis {

// A JSON value for an optional figure: null when absent, and for a double that is not finite.
json::Value optional_value(const std::optional<std::int64_t>& value);
json::Value optional_value(const std::optional<double>& value);
json::Value optional_value(const std::optional<std::string>& value);

// A JSON number written as a non-negative integer (no fraction, no exponent); an integer
// beyond 64 bits reads as the largest value. Nothing for anything else.
std::optional<std::uint64_t> json_non_negative_integer(const json::Value& value);

// A view's own time limit: its scan may take the first half, so that what it found can still
// be looked at (types, sizes) before the end. Every request the view sends waits at most
// until the part's end, as well as for the connection's reply time limit; a request that gets
// no reply by either cuts the view short rather than failing it.
struct ViewDeadline {
  std::chrono::steady_clock::time_point scan_end;
  std::chrono::steady_clock::time_point end;
  static ViewDeadline from_now(std::chrono::milliseconds limit);
};

// What a TYPE reply can be: a type name (nine characters at most for module types). The
// reader keeps no more of each reply, so a page of them holds a few bytes per key.
inline constexpr std::uint64_t kTypeReplyBytes = 64;
// PTTL, MEMORY USAGE and the ECHO 0 in its place: one integer (as digits when a proxy sends a
// string).
inline constexpr std::uint64_t kNumberReplyBytes = 32;
// The type text of a TYPE reply; one longer than any type is shown by its start, an ellipsis
// and its whole length, never whole. Nothing for a reply without a text.
std::optional<std::string> type_text(const RespValue& reply);
// The most the answer of a view that lists what the server holds (keys, clients, the memory
// sample) takes: its rows are listed as far as they fit, and the answer says when some were
// left out.
inline constexpr std::size_t kViewAnswerBytes = kAnswerCapBytes;
// Keys per pipelined request, and the bytes of keys one holds at most (one key at least), so
// that a batch of long keys is no larger than a few of them.
inline constexpr std::size_t kBatchKeys = 250;
inline constexpr std::size_t kBatchKeyBytes = 4u << 20;
// Where the batch that starts at `begin` ends.
std::size_t batch_end(const std::vector<std::string>& keys, std::size_t begin,
                      std::size_t max_keys = kBatchKeys);
// The SCANs of one load keep at most `budget` bytes of keys in all: the limits for the next
// SCAN reply when `used` bytes are kept already.
ReadLimits scan_limits(std::uint64_t budget, std::uint64_t used);
// What a kept key costs against that budget.
std::uint64_t key_cost(const std::string& key);
// The view's error for a failed SCAN: past the budget, a text that says so.
CoreError scan_error(const RespError& error, std::uint64_t budget);

// Picks the view by its exact id and answers its report, as a value and as the text the
// command layer sends on (the keys, clients and memory views write it as they go).
Result<json::Value> redis_load_view(RedisSessionState& session, const std::string& view,
                                    const json::Value& params);
Result<std::string> redis_load_view_answer(RedisSessionState& session, const std::string& view,
                                           const json::Value& params);

// --- overview and health findings

struct Overview {
  std::string flavor;
  std::string version;
  std::optional<std::string> mode;
  std::optional<std::string> role;
  std::optional<std::int64_t> uptime_seconds;
  std::optional<std::int64_t> connected_clients;
  std::optional<std::int64_t> blocked_clients;
  std::optional<std::int64_t> max_clients;
  std::optional<std::int64_t> used_memory_bytes;
  std::optional<std::int64_t> peak_memory_bytes;
  std::optional<std::int64_t> max_memory_bytes;
  std::optional<std::string> eviction_policy;
  std::optional<double> fragmentation_ratio;
  std::optional<std::int64_t> ops_per_second;
  std::optional<std::int64_t> hits;
  std::optional<std::int64_t> misses;
  std::optional<double> hit_ratio;
  std::optional<std::int64_t> evicted_keys;
  std::optional<std::int64_t> expired_keys;
  std::vector<Keyspace> keyspace;
  std::optional<std::string> last_save_status;
  std::optional<bool> aof_enabled;
  std::int64_t recent_slow_commands = 0;
  std::optional<std::pair<std::string, std::int64_t>> slowest_recent;
  std::vector<Insight> insights;
};

// The overview figures of one INFO reply (everything but the slow log and the findings).
Overview overview_from_info(const InfoReply& info);
json::Value overview_to_value(const Overview& overview);
Result<json::Value> redis_overview(RedisSessionState& session);
std::vector<Insight> redis_insights(const Overview& overview);

// --- slow log

struct SlowlogEntry {
  std::int64_t id = 0;
  std::int64_t timestamp = 0;
  std::int64_t age_seconds = 0;
  std::int64_t duration_us = 0;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> client_addr;
  std::optional<std::string> client_name;
};

std::optional<SlowlogEntry> redis_slowlog_entry(const RespValue& row, std::int64_t now);
Result<std::vector<SlowlogEntry>> redis_slowlog_entries(RespConnection& connection, unsigned count);
// The entries at most 900 seconds old: their number and the slowest (the last of equals).
void redis_recent_slow(const std::vector<SlowlogEntry>& entries, Overview& overview);
json::Value slowlog_report(const std::vector<SlowlogEntry>& entries,
                           std::optional<std::int64_t> length,
                           std::optional<std::int64_t> threshold_us,
                           std::optional<std::int64_t> max_length);
std::optional<std::int64_t> redis_config_number(RespConnection& connection,
                                                const std::string& name);
Result<json::Value> redis_slowlog_view(RedisSessionState& session);

// --- clients

struct Client {
  std::int64_t id = 0;
  std::string addr;
  std::optional<std::string> name;
  std::optional<std::string> user;
  std::optional<std::string> library;
  std::optional<std::int64_t> db;
  std::optional<std::int64_t> age_seconds;
  std::optional<std::int64_t> idle_seconds;
  std::optional<std::string> command;
  std::string flags;
  std::string kind;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::int64_t> output_buffer_bytes;
  std::optional<std::int64_t> query_buffer_bytes;
  std::int64_t subscriptions = 0;
  bool in_transaction = false;
  std::optional<std::int64_t> commands;
  bool is_self = false;
};

std::vector<Client> redis_client_list(std::string_view text);
// Marks the own connection and orders the rows: others first by idle time (longest first,
// unknown last) and id, the own connection last.
void order_clients(std::vector<Client>& clients, std::optional<std::int64_t> own_id);
// The first `limit` rows, in that order, of the clients `text` lists, holding no more than
// twice as many at a time, and how many rows the text makes.
struct FirstClients {
  std::vector<Client> clients;
  std::size_t listed = 0;
};
FirstClients first_clients(std::string_view text, std::optional<std::int64_t> own_id,
                           std::size_t limit);
// What the clients view reads of CLIENT LIST, and the rows it lists at most.
inline constexpr std::size_t kClientListBytes = 16u << 20;
inline constexpr std::size_t kMaxClientRows = 10000;
// The clients report. A list past kClientListBytes is read by its first lines, and the rows are
// listed in their order as far as kMaxClientRows and kViewAnswerBytes allow; when any were
// left out the answer says so ("truncated").
Result<std::string> redis_clients_answer(RedisSessionState& session);

// --- keys

struct KeysParams {
  std::string pattern = "*";
  std::uint64_t cursor = 0;
  std::int64_t count = 200;
};
// InvalidInput "cursor must be a number" for a cursor text that is no unsigned number.
Result<KeysParams> keys_params(const json::Value& params);
// One page of keys within the session's view limit, TYPE, PTTL and MEMORY USAGE asked in
// batches. A page cut short by the limit says so ("time_limited"): its cursor is the last one
// the server answered, and keys whose type, lifetime or size came too late show "unknown", -2
// and null. A page whose rows do not all fit kViewAnswerBytes lists those that do and says so
// ("truncated"); the keys left out are not asked about.
Result<std::string> redis_keys_answer(RedisSessionState& session, const json::Value& params);

// --- memory

struct KeyMemory {
  std::string key;
  std::string type;
  std::int64_t bytes = 0;
};
struct PatternMemory {
  std::string pattern;
  std::int64_t keys = 0;
  std::int64_t bytes = 0;
  std::int64_t estimated_bytes = 0;
  std::string type;
};
struct MemorySample {
  std::uint64_t scanned = 0;
  bool complete = false;
  // The view's time limit stopped the scan or the measuring: the sample holds only the keys
  // found and measured by then.
  bool time_limited = false;
  // Keys found were left unmeasured past kMeasuredKeyBytes, or patterns or keys were left out
  // of the answer past kViewAnswerBytes.
  bool truncated = false;
  std::vector<PatternMemory> patterns;
  std::vector<KeyMemory> largest;
};

std::string key_pattern(std::string_view key);
std::vector<std::pair<std::string, std::int64_t>> memory_breakdown(
    const std::unordered_map<std::string, std::int64_t>& stats, const InfoReply& info);
std::int64_t memory_sample_size(const json::Value& params);
// Totals, scale and order of the measured rows.
MemorySample summarize_sample(std::vector<KeyMemory> rows, bool complete,
                              std::int64_t database_keys);
// The bytes of keys one load measures at most, in their sorted order; the keys after them are
// left out as the time limit leaves them out.
inline constexpr std::uint64_t kMeasuredKeyBytes = 16u << 20;
// Scans until the cursor is 0, the sample is full or the scan's part of `deadline` has
// passed, then measures batch by batch until its end.
// Keeps at most `key_budget` bytes of keys from its SCANs; past that the view fails and says so.
Result<MemorySample> sample_keys(RespConnection& connection, std::int64_t sample_size,
                                 std::int64_t database_keys, const ViewDeadline& deadline,
                                 std::uint64_t key_budget = 64ull << 20);
// The memory report; its sample says when keys were left out ("truncated").
Result<std::string> redis_memory_answer(RedisSessionState& session, const json::Value& params);

// --- vectors

struct VectorField {
  std::string name;
  std::string algorithm;
  std::string data_type;
  std::optional<std::int64_t> dimensions;
  std::string distance;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::optional<std::int64_t> bytes;
};
struct SearchIndex {
  std::string name;
  std::string key_type;
  std::vector<std::string> prefixes;
  std::optional<std::int64_t> documents;
  std::vector<VectorField> vector_fields;
  std::vector<std::string> other_fields;
  bool indexing = false;
  std::optional<double> percent_indexed;
  std::int64_t failures = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_key;
  std::optional<std::int64_t> vector_bytes;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> uses;
};
struct VectorSet {
  std::string key;
  std::optional<std::int64_t> elements;
  std::optional<std::int64_t> dimensions;
  std::optional<std::string> quantization;
  std::optional<std::int64_t> m;
  std::optional<std::int64_t> max_level;
  std::optional<std::int64_t> bytes;
};
struct VectorsReport {
  std::vector<SearchIndex> indexes;
  std::optional<std::vector<VectorSet>> vector_sets;
  bool vector_sets_partial = false;
  std::optional<std::int64_t> used_memory;
  std::optional<std::int64_t> max_memory;
  std::vector<Insight> insights;
};

SearchIndex redis_index_report(const std::string& name, const RespValue& reply);
std::vector<Insight> redis_vector_insights(const VectorsReport& report);
json::Value vectors_to_value(const VectorsReport& report);
Result<VectorsReport> redis_vectors_view(RedisSessionState& session, bool include_vector_sets);

}  // namespace tavolk::redis
