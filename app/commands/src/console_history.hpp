// What a console run leaves in the query history, derived from the console output alone
// (the command layer never looks inside an engine): whether it failed, with which text, and
// how many rows it produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavolk/app/app_state.hpp"
#include "tavolk/core/engine.hpp"

namespace tavolk::app::commands {

struct ConsoleFacts {
  std::optional<std::string> error;  // none: the run succeeded
  std::uint64_t rows = 0;
};

// A CoreError: its display text and 0 rows. An answer: the facts it carries (see
// console_answer_of for those of an answer given as a value).
ConsoleFacts console_facts(const Result<ConsoleAnswer>& result);

// Records `entry` under profile_lock and the QueryStore lock, after the guard runs again. A
// refusal or a failed write goes to standard error only; the run's answer is unaffected.
void record_console_history(AppState& state, QueryHistory entry);

}  // namespace tavolk::app::commands
