// The read-only console: one JSON object naming find, aggregate, count or explain (of a
// find) is checked and translated into one server command with fixed limits, then run on
// the session's database. The documents view runs its find through the same two steps.
//
// Thread safety: the parser is a pure function; the runner blocks its thread and may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "bson.hpp"
#include "driver.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::mongodb {

// Input beyond this is refused before it is read as JSON.
inline constexpr std::size_t kConsoleInputLimit = 262144;
inline constexpr std::uint64_t kMaxLimit = 1000;
inline constexpr std::uint64_t kDefaultLimit = 100;
inline constexpr std::uint64_t kMaxSkip = 1000000;
inline constexpr std::size_t kMaxStages = 50;
// The server stops a console or view command after 10 seconds, before the client's own
// 15-second limit, so the user reads the server's message rather than ours.
inline constexpr std::int32_t kMaxTimeMs = 10000;

struct MongoConsoleCommand {
  Bson command;              // the server command, keys in their fixed order
  std::uint64_t limit = 1;   // how many documents the answer may hold, at least 1
  bool uses_cursor = false;  // find and aggregate run as cursor commands
};

// Checks and translates console input; every refusal is InvalidInput with its text. Sends
// nothing.
Result<MongoConsoleCommand> mongodb_parse_command(std::string_view input);

// Refuses $out, $merge, $where, $function, $accumulator and every key beginning with "$_" (the
// server's internal operators, some of which run JavaScript) as a key of any object at any
// depth of `text`, the first in text order. Read from the text rather than from its tree, so that
// every copy of a key given twice is seen: the tree keeps only the later one, and a hidden
// first copy must not pass because another reader might keep it.
// REQUIRES: `text` is one well-formed JSON document (the JSON reader accepted it).
Result<void> mongodb_reject_operators(std::string_view text);

// True when every key of `stage` is one of the 17 read-only stage names.
bool mongodb_allowed_stage(const bson_t* stage);

// Runs a translated command on `database` and answers the console output object
// {documents, truncated, duration_ms, read_only}. Blocks; the caller bounds it.
Result<json::Value> mongodb_console_runner(const MongoDatabase& database,
                                           const MongoConsoleCommand& command);

}  // namespace tavolk::mongodb
