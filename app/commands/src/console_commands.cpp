// The console commands: run_console (with its history entry) and cancel_console.
#include <chrono>
#include <cstdio>

#include "commands.hpp"
#include "console_history.hpp"
#include "tavolk/core/export.hpp"
#include "tavolk/core/request_budget.hpp"

namespace tavolk::app::commands {
// An error result carries no answer, so it returns before result is dereferenced and rows keeps
// its default of 0. An answer can itself carry an error, which is how a run that produced text
// still counts as failed in the history.
ConsoleFacts console_facts(const Result<ConsoleAnswer>& result) {
  ConsoleFacts facts;
  if (!result) {
    facts.error = core_error_display(result.error());
    return facts;
  }
  facts.error = result->error;
  facts.rows = result->rows;
  return facts;
}

// The caller holds no profile_lock during the run, so the earlier guard result may be out of date
// by now. The locks are taken in the order profile_lock, then queries, as in the query library
// commands; keep that order, since the reverse could deadlock with them.
void record_console_history(AppState& state, QueryHistory entry) {
  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) {
    std::fprintf(stderr, "Query history was not saved while settings recovery is pending: %s\n",
                 core_error_display(ready.error()).c_str());
    return;
  }
  auto queries = state.queries.lock();
  if (auto recorded = queries->record_history(std::move(entry)); !recorded) {
    std::fprintf(stderr, "Could not save query history: %s\n",
                 core_error_display(recorded.error()).c_str());
  }
}

CommandOutcome run_console(AppState& state, const Arguments& args) {
  std::string id;
  std::string input;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("input", input)) return bridge_failure(std::move(*bad));

  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  // Copied out before the run, so the connections lock is released before any server work and the
  // history entry needs no second lookup. An unknown id returns here and leaves no history entry.
  EngineKind engine;
  {
    auto connections = state.connections.lock();
    auto found = find_connection(connections->connections(), id);
    if (!found) return command_failure(std::move(found).error());
    engine = found->engine;
  }

  const std::uint64_t started_at = unix_millis_now();
  // The wall clock above dates the entry; this steady clock measures it, so a change of system
  // time cannot distort the duration.
  const auto started = std::chrono::steady_clock::now();
  // The lambda confines the early return of TAVOLK_TRY: a failed session lookup ends up in result
  // and still reaches the history code below.
  Result<ConsoleAnswer> result = [&]() -> Result<ConsoleAnswer> {
    // A connection that is saved but not open is recorded like a failed run.
    std::shared_ptr<EngineSession> session = TAVOLK_TRY(state.sessions->session_for(id));
    return within_request_budget(RequestBudget::for_cap(), "The answer",
                                 [&] { return session->run_console_answer(input); });
  }();

  const ConsoleFacts facts = console_facts(result);
  QueryHistory entry;
  entry.connection_id = id;
  entry.engine = engine;
  entry.input = std::move(input);  // the run is over: the input is not read again
  entry.started_at = started_at;
  // Fractions are kept: 1,250 microseconds become 1.25.
  entry.duration_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  entry.success = !facts.error.has_value();
  entry.rows = facts.rows;
  entry.error = facts.error;
  record_console_history(state, std::move(entry));

  // An answer that carries its own error is still sent as text; only an error result becomes a
  // command failure.
  if (!result) return command_failure(std::move(result).error());
  return CommandOutcome::answer_text(std::move(result->text));
}

CommandOutcome cancel_console(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  auto session = state.sessions->session_for(id);
  if (!session) return command_failure(std::move(session).error());
  std::shared_ptr<EngineSession> handle = std::move(*session);
  if (auto cancelled = handle->cancel_console(); !cancelled) {
    return command_failure(std::move(cancelled).error());
  }
  return CommandOutcome::answer(nullptr);
}

}  // namespace tavolk::app::commands
