// The console's answer as the engine built it before writing it straight from the body: the
// document read into a value (`read_document`), the table built from it
// (`read_json_compact`), the answer put together as a value and written. Beside it, the
// same answer from `console_table`, and a listing view's table both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console_answer.hpp"
#include "results.hpp"
#include "tavolk/core/json/write.hpp"
#include "transport.hpp"

namespace tavolk::clickhouse::testing {

inline Result<std::string> reference_answer(std::string_view body, double duration_ms) {
  const json::Value document = TAVOLK_TRY(read_document(body));
  json::Array statements;
  statements.push_back(read_json_compact(document));
  json::Object output;
  output.set("statements", json::Value(std::move(statements)));
  output.set("error", json::Value());
  output.set("read_only", true);
  output.set("duration_ms", duration_ms);
  return json::write(json::Value(std::move(output)));
}

// A listing view's table as the engine built it before: the value reader's table, written.
inline Result<std::string> reference_table(std::string_view body) {
  const json::Value document = TAVOLK_TRY(read_document(body));
  return json::write(read_json_compact(document));
}

inline Result<std::string> written_answer(std::string_view body, double duration_ms) {
  ConsoleAnswerWriter table = TAVOLK_TRY(console_table(body));
  return table.finish(std::nullopt, true, duration_ms).text;
}

// The table written while the body arrives in pieces of `piece` bytes, into an answer of
// the console's budget, or of `budget`: a fuzz target that reserved the largest body's
// budget for every input would spend its time in the sanitizer's bookkeeping of it.
inline Result<std::string> arriving_answer(std::string_view body, std::size_t piece,
                                           double duration_ms,
                                           std::optional<std::size_t> budget = std::nullopt) {
  std::optional<ArrivingTable> held;
  ArrivingTable& arriving = budget ? held.emplace(*budget) : held.emplace();
  for (std::size_t end = piece; end < body.size(); end += piece)
    arriving.arrived(body.substr(0, end));
  if (!body.empty()) arriving.arrived(body);
  ConsoleAnswerWriter table = TAVOLK_TRY(arriving.finish(body));
  return table.finish(std::nullopt, true, duration_ms).text;
}

// The walk alone, or nothing where it leaves the body to the value reader.
inline std::optional<std::string> walked_answer(std::string_view body, double duration_ms) {
  ConsoleAnswerWriter answer(console_budget(body));
  if (!walk_console_table(body, answer)) return std::nullopt;
  return answer.finish(std::nullopt, true, duration_ms).text;
}

}  // namespace tavolk::clickhouse::testing
