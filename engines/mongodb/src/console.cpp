/*
 * Turns console text into a read-only MongoDB command, runs it and returns the documents as JSON.
 * mongodb_parse_command checks the text and builds the BSON command with row and time limits,
 * which mongodb_console_runner then sends through a cursor or as a single command.
 * MongoSession::run_console joins the two: it parses, claims the session's one console slot, and
 * runs the command as a job it waits on until a deadline. cancel_console reaches that job from
 * another thread through console_cancel_, which cancel_mutex_ guards.
 */
#include "console.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "extended_json.hpp"
#include "job.hpp"
#include "rows.hpp"
#include "session.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::mongodb {

namespace {

constexpr std::string_view kTooLong = "MongoDB query exceeds 256 KiB";
constexpr std::string_view kExample = "{\"find\":\"merchants\",\"filter\":{},\"limit\":20}";
constexpr std::string_view kNotObject = "Enter one JSON command object";
constexpr std::string_view kSupported =
    "Supported commands: find, aggregate, count, and explain (find only). Writes and "
    "administrative commands are unavailable.";
constexpr std::string_view kUnsupportedOption = "Unsupported command option: ";
constexpr std::string_view kCollectionRequired = "A collection name is required";
constexpr std::string_view kExpectedInteger = "Expected an integer from 0 to ";
constexpr std::string_view kExpectedObject = "Expected a JSON object";
constexpr std::string_view kPipelineArray = "pipeline must be an array";
constexpr std::string_view kTooManyStages = "At most 50 pipeline stages are supported";
constexpr std::string_view kStageRefused =
    "This aggregation stage is not in the supported read-only subset";
constexpr std::string_view kExplainFindOnly = "explain currently accepts a find command only";
constexpr std::string_view kOperatorRefused = " is not supported in the read-only MongoDB console";
constexpr std::string_view kAlreadyRunning = "A MongoDB query is already running";
// The time named here has to agree with kMaxTimeMs, which is sent with each command. The text
// below names the default of MongoLimits::console, 15000 ms, and stays the same when that limit is
// shortened.
constexpr std::string_view kCancelled =
    "Query cancelled. Server execution is bounded by maxTimeMS (10 seconds).";
constexpr std::string_view kTimedOut = "MongoDB query exceeded 15 seconds";

constexpr std::string_view kCommandKeys[] = {"find", "aggregate", "count", "explain"};
// These write data or run JavaScript. The stage list below already leaves out $out and $merge, but
// the others can sit deep inside a filter or an expression, so they are searched for as keys at
// any depth.
constexpr std::string_view kRefusedOperators[] = {"$out", "$merge", "$where", "$function",
                                                  "$accumulator"};
// The server's internal operators are all named so, and are parsed from a user's command like
// the public ones: $_internalJsEmit (an expression) and $_internalJsReduce (a $group
// accumulator) run JavaScript just as $function and $accumulator do. No public operator, and
// no field name the server reads in these commands, begins so.
constexpr std::string_view kInternalOperatorPrefix = "$_";
// A list of what is allowed, so a stage that is unknown or new to the server is refused until it
// is added here.
constexpr std::string_view kAllowedStages[] = {
    "$set",       "$sort",       "$skip",        "$match",       "$limit",      "$group",
    "$count",     "$unset",      "$unwind",      "$sample",      "$bucket",     "$project",
    "$addFields", "$bucketAuto", "$replaceRoot", "$replaceWith", "$sortByCount"};

// The last return serves explain, the one key left, because the caller passes a key taken from
// kCommandKeys.
std::vector<std::string_view> allowed_keys(std::string_view command) {
  if (command == "find") return {"find", "filter", "projection", "sort", "skip", "limit"};
  if (command == "aggregate") return {"aggregate", "pipeline", "limit"};
  if (command == "count") return {"count", "query"};
  return {"explain"};
}

Failure<CoreError> refuse(std::string text) {
  return fail(CoreError::invalid_input(std::move(text)));
}

// An integer written without fraction or exponent, from 0 to `max`; `fallback` when absent.
Result<std::uint64_t> bounded_integer(const json::Object& object, std::string_view key,
                                      std::uint64_t max, std::uint64_t fallback) {
  // With a maximum of 1000, 1000 passes, while 1001, -1, 2.5 and "5" are all refused with the same
  // text.
  const json::Value* value = object.find(key);
  if (value == nullptr) return fallback;
  if (!value->is_number() || value->as_number().kind() != json::Number::Kind::Unsigned ||
      value->as_number().as_unsigned() > max)
    return refuse(std::string(kExpectedInteger) + std::to_string(max));
  return value->as_number().as_unsigned();
}

// Reads an option under the Extended JSON rules; it must be a document.
Result<Bson> document_option(const json::Value& value) {
  auto document = read_extended_document(value);
  if (!document) {
    // A value of the wrong kind gets a fixed text; any other fault keeps the reader's own message,
    // which says what was wrong.
    if (document.error().fault == ReadFault::NotDocument)
      return refuse(std::string(kExpectedObject));
    return refuse(std::move(document).error().message);
  }
  return std::move(*document);
}

Result<void> append_document_option(bson_t* command, const json::Object& object, const char* key) {
  // An absent option is left out of the command, so the server's default applies. The append
  // copies the document, so the local one may go.
  const json::Value* value = object.find(key);
  if (value == nullptr) return {};
  Bson document = TAVOLK_TRY(document_option(*value));
  BSON_APPEND_DOCUMENT(command, key, document.get());
  return {};
}

}  // namespace

// Works on the raw text and relies on it being well-formed JSON, so it must run after a successful
// parse. Only keys are judged: "$out" as a value, as in {"name":"$out"}, passes.
Result<void> mongodb_reject_operators(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // A string token: outside strings a well-formed document holds no quote, so each one found
    // here opens a string, which ends at the next quote not escaped.
    std::size_t end = i + 1;
    bool escaped = false;
    // A backslash skips the character after it, so an escaped quote does not end the string.
    for (; end < text.size() && text[end] != '"'; ++end)
      if (text[end] == '\\') {
        escaped = true;
        ++end;
      }
    std::size_t next = end + 1;
    while (next < text.size() &&
           (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
      ++next;
    if (next < text.size() && text[next] == ':') {
      // A key; written with escapes ("\u0024out") it is the text they spell.
      std::string decoded;
      // For "$out" starting at i = 0 the closing quote is at 5, and the key is the 4 characters
      // from position 1. The text parsed below for escaped keys includes both quotes, since it
      // must be a JSON string.
      std::string_view key = text.substr(i + 1, end - i - 1);
      if (escaped) {
        auto read = json::parse(text.substr(i, end - i + 1));
        if (read && read->is_string()) decoded = std::string(read->as_string());
        key = decoded;
      }
      if (std::find(std::begin(kRefusedOperators), std::end(kRefusedOperators), key) !=
              std::end(kRefusedOperators) ||
          key.starts_with(kInternalOperatorPrefix))
        return refuse(std::string(key) + std::string(kOperatorRefused));
    }
    // Continues behind the closing quote, which would otherwise be taken for the start of the next
    // string.
    i = end;
  }
  return {};
}

// Every key must be on the list. A document without keys also passes, so the caller checks
// separately that there is exactly one.
bool mongodb_allowed_stage(const bson_t* stage) {
  bson_iter_t it;
  if (!bson_iter_init(&it, stage)) return false;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (std::find(std::begin(kAllowedStages), std::end(kAllowedStages), key) ==
        std::end(kAllowedStages))
      return false;
  }
  return true;
}

Result<MongoConsoleCommand> mongodb_parse_command(std::string_view input) {
  // The size is checked first, so an oversized input is not parsed at all.
  if (input.size() > kConsoleInputLimit) return refuse(std::string(kTooLong));
  // A command may nest 128 levels deep; the 129th is refused.
  auto parsed = json::parse(input, json::kRecordDepth);
  if (!parsed)
    return refuse("Enter a JSON command such as " + std::string(kExample) + ": " +
                  parsed.error().to_string());
  const json::Value& value = *parsed;
  if (!value.is_object()) return refuse(std::string(kNotObject));
  TAVOLK_CHECK(mongodb_reject_operators(input));
  const json::Object& object = value.as_object();

  std::string_view command_key;
  int found = 0;
  for (std::string_view key : kCommandKeys) {
    if (object.contains(key)) {
      if (found++ == 0) command_key = key;
    }
  }
  // Neither none nor two of the command keys will do: {"find":"a","count":"b"} is refused instead
  // of one being picked.
  if (found != 1) return refuse(std::string(kSupported));
  const auto allowed = allowed_keys(command_key);
  // Unknown options are refused by name rather than ignored, so a user is not misled about what
  // ran.
  for (const auto& member : object) {
    if (std::find(allowed.begin(), allowed.end(), member.first) == allowed.end())
      return refuse(std::string(kUnsupportedOption) + member.first);
  }

  MongoConsoleCommand out;
  bson_t* command = out.command.get();
  if (command_key == "explain") {
    const json::Value* inner = object.find("explain");
    // Asking for find here also keeps the recursion to one level: an inner explain beside find
    // makes two command keys, which the inner parse refuses.
    if (!inner->is_object() || !inner->as_object().contains("find"))
      return refuse(std::string(kExplainFindOnly));
    // Written back and translated again, so every check applies to the inner command too.
    MongoConsoleCommand find = TAVOLK_TRY(mongodb_parse_command(json::write(*inner)));
    BSON_APPEND_DOCUMENT(command, "explain", find.command.get());
    // queryPlanner reports the chosen plan without running the query. The answer is one document,
    // hence no cursor and a limit of 1.
    BSON_APPEND_UTF8(command, "verbosity", "queryPlanner");
    BSON_APPEND_INT32(command, "maxTimeMS", kMaxTimeMs);
    out.limit = 1;
    out.uses_cursor = false;
    return out;
  }

  // The value must be a name, so {"aggregate":1}, which addresses the whole database, is refused
  // too.
  const json::Value* collection = object.find(command_key);
  if (!collection->is_string() || collection->as_string().empty() ||
      collection->as_string().find('\0') != std::string::npos)
    return refuse(std::string(kCollectionRequired));
  std::uint64_t limit = TAVOLK_TRY(bounded_integer(object, "limit", kMaxLimit, kDefaultLimit));
  // Keeps the limit at 1 or more for the caller. For count, which does not accept the option, the
  // default is used.
  if (limit == 0) limit = 1;
  const std::string name(collection->as_string());
  // This has to be the first field, because the server takes the command's name from there.
  bson_append_utf8(command, command_key.data(), static_cast<int>(command_key.size()), name.data(),
                   static_cast<int>(name.size()));

  if (command_key == "find") {
    TAVOLK_CHECK(append_document_option(command, object, "filter"));
    TAVOLK_CHECK(append_document_option(command, object, "projection"));
    TAVOLK_CHECK(append_document_option(command, object, "sort"));
    std::uint64_t skip = TAVOLK_TRY(bounded_integer(object, "skip", kMaxSkip, 0));
    BSON_APPEND_INT64(command, "skip", static_cast<std::int64_t>(skip));
    // Asks for one row more than is shown: a limit of 20 sends 21, and a 21st row means the result
    // was cut.
    BSON_APPEND_INT64(command, "limit", static_cast<std::int64_t>(limit + 1));
    BSON_APPEND_INT32(command, "batchSize", kBatchSize);
  } else if (command_key == "aggregate") {
    const json::Value* pipeline = object.find("pipeline");
    if (pipeline == nullptr || !pipeline->is_array()) return refuse(std::string(kPipelineArray));
    if (pipeline->as_array().size() > kMaxStages) return refuse(std::string(kTooManyStages));
    // All stages are checked before the array is opened in the command, so a refusal cannot leave
    // it half written.
    std::vector<Bson> stages;
    for (const json::Value& element : pipeline->as_array()) {
      Bson stage = TAVOLK_TRY(document_option(element));
      if (bson_count_keys(stage.get()) != 1 || !mongodb_allowed_stage(stage.get()))
        return refuse(std::string(kStageRefused));
      stages.push_back(std::move(stage));
    }
    bson_t array;
    BSON_APPEND_ARRAY_BEGIN(command, "pipeline", &array);
    std::size_t index = 0;
    for (const Bson& stage : stages) {
      const std::string key = std::to_string(index++);
      bson_append_document(&array, key.c_str(), static_cast<int>(key.size()), stage.get());
    }
    // The engine's own $limit comes after the user's stages, so none of them can raise it. With
    // two stages it gets the key "2", as BSON arrays use their indexes as keys; it does not count
    // towards kMaxStages.
    bson_t last;
    const std::string key = std::to_string(index);
    bson_append_document_begin(&array, key.c_str(), static_cast<int>(key.size()), &last);
    BSON_APPEND_INT64(&last, "$limit", static_cast<std::int64_t>(limit + 1));
    bson_append_document_end(&array, &last);
    bson_append_array_end(command, &array);
    bson_t cursor;
    BSON_APPEND_DOCUMENT_BEGIN(command, "cursor", &cursor);
    BSON_APPEND_INT32(&cursor, "batchSize", kBatchSize);
    bson_append_document_end(command, &cursor);
    // A stage that outgrows the server's memory limit then fails instead of writing temporary
    // files to its disk.
    BSON_APPEND_BOOL(command, "allowDiskUse", false);
  } else {
    TAVOLK_CHECK(append_document_option(command, object, "query"));
  }
  // Bounds the work on the server itself, even when nobody waits for the answer any longer.
  BSON_APPEND_INT32(command, "maxTimeMS", kMaxTimeMs);
  out.limit = limit;
  out.uses_cursor = command_key != "count";
  return out;
}

Result<json::Value> mongodb_console_runner(const MongoDatabase& database,
                                           const MongoConsoleCommand& command) {
  const auto start = Clock::now();
  DocumentList list;
  if (command.uses_cursor) {
    list = TAVOLK_TRY(cursor_rows(database, command.command.get(), command.limit));
  } else {
    // A count or explain answers one reply document; it is not measured against the cap.
    std::size_t reply_bytes = 0;
    {
      Bson reply = TAVOLK_TRY(run_command(database, command.command.get()));
      // Noted while the reply exists, because the size is needed after it has been freed.
      reply_bytes = reply.get()->len;
      auto document = canonical_document(reply.get());
      if (!document) return fail(CoreError::query(std::move(document).error()));
      list.documents.push_back(std::move(*document));
    }
    // The driver's reply is freed: a large one's pages go back to the system.
    if (reply_bytes >= kTrimAfterAnswerBytes) give_back_free_heap();
  }
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  json::Object output;
  output.set("documents", json::Value(std::move(list.documents)));
  output.set("truncated", list.truncated);
  output.set("duration_ms", elapsed.count());
  output.set("read_only", true);
  return json::Value(std::move(output));
}

Result<json::Value> MongoSession::run_console(const std::string& input) {
  // Parsed before the slot is claimed, so bad input is reported even while another query runs.
  MongoConsoleCommand command = TAVOLK_TRY(mongodb_parse_command(input));
  bool idle = false;
  // The exchange is atomic, so of two simultaneous calls one wins. The loser returns before RunEnd
  // exists and so cannot free the winner's slot.
  if (!console_busy_.compare_exchange_strong(idle, true))
    return fail(CoreError::query(std::string(kAlreadyRunning)));
  // However the run ends (its answer passing the request's budget among the ways), the slot
  // is emptied and the console is free again.
  struct RunEnd {
    MongoSession& session;
    ~RunEnd() {
      {
        // The hook is cleared before the busy flag. In the other order a new run could store its
        // hook and have it erased here.
        std::lock_guard lock(session.cancel_mutex_);
        session.console_cancel_.reset();
      }
      session.console_busy_.store(false);
    }
  } end{*this};

  // The job gets its own copies of the database handle and the command, so it does not depend on
  // this call's locals if it runs past the deadline.
  MongoDatabase database = database_;
  auto job = Job<Result<json::Value>>::start([database, command = std::move(command)] {
    return mongodb_console_runner(database, command);
  });
  {
    std::lock_guard lock(cancel_mutex_);
    console_cancel_ = [job]() mutable { job.cancel(); };
  }
  const auto deadline = Clock::now() + limits_.console;
  switch (job.wait_until(deadline)) {
    case JobEnd::Done: return job.take();
    case JobEnd::Cancelled: return fail(CoreError::query(std::string(kCancelled)));
    case JobEnd::DeadlinePassed: break;
  }
  return fail(CoreError::query(std::string(kTimedOut)));
}

Result<void> MongoSession::cancel_console() {
  // Holding the lock during the call keeps RunEnd from removing the hook meanwhile. With no hook
  // set this does nothing and still succeeds, and clearing it makes a second cancel do nothing.
  std::lock_guard lock(cancel_mutex_);
  if (console_cancel_) {
    (*console_cancel_)();
    console_cancel_.reset();
  }
  return {};
}

}  // namespace tavolk::mongodb
