// What a console run leaves in the query history, derived from the console output alone
// (the command layer never looks inside an engine): whether it failed, with which text, and
// how many rows it produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavolk/app/app_state.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::app::commands {

struct ConsoleFacts {
  std::optional<std::string> error;  // none: the run succeeded
  std::uint64_t rows = 0;
};

// A CoreError: its display text and 0 rows. An output: "error" present and not null fails
// with its "message" text (else "Query failed"); otherwise the first of "results" whose
// reply "type" is exactly "error" or "refused" fails with its reply "value" text (else
// "Command failed"). Rows: the sum of the non-negative integer "row_count"s of a
// "statements" list, else the length of a "documents" list, else 0.
ConsoleFacts console_facts(const Result<json::Value>& result);

// Records `entry` under profile_lock and the QueryStore lock, after the guard runs again. A
// refusal or a failed write goes to standard error only; the run's answer is unaffected.
void record_console_history(AppState& state, QueryHistory entry);

}  // namespace tavolk::app::commands
