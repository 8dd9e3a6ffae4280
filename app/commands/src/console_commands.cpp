// The console commands: run_console (with its history entry) and cancel_console.
#include <chrono>
#include <cstdio>

#include "commands.hpp"
#include "console_history.hpp"
#include "tavolk/core/export.hpp"

namespace tavolk::app::commands {
namespace {

std::optional<std::string> text_at(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

ConsoleFacts console_facts(const Result<json::Value>& result) {
  ConsoleFacts facts;
  if (!result) {
    facts.error = core_error_display(result.error());
    return facts;
  }
  const json::Value& output = *result;

  if (const json::Value* error = output.find("error"); error != nullptr && !error->is_null()) {
    facts.error = text_at(error->find("message")).value_or("Query failed");
  } else if (const json::Value* results = output.find("results");
             results != nullptr && results->is_array()) {
    for (const json::Value& command : results->as_array()) {
      const json::Value* reply = command.find("reply");
      const json::Value* type = reply == nullptr ? nullptr : reply->find("type");
      if (type == nullptr || !type->is_string()) continue;
      if (type->as_string() != "error" && type->as_string() != "refused") continue;
      facts.error = text_at(reply->find("value")).value_or("Command failed");
      break;
    }
  }

  if (const json::Value* statements = output.find("statements");
      statements != nullptr && statements->is_array()) {
    for (const json::Value& statement : statements->as_array()) {
      const json::Value* count = statement.find("row_count");
      if (count == nullptr || !count->is_number()) continue;
      const json::Number& n = count->as_number();
      // Only counts held as non-negative integers; 3.0 or -1 add nothing.
      if (n.text().empty() && n.kind() == json::Number::Kind::Unsigned)
        facts.rows += n.as_unsigned();
    }
  } else if (const json::Value* documents = output.find("documents");
             documents != nullptr && documents->is_array()) {
    facts.rows = documents->as_array().size();
  }
  return facts;
}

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
  EngineKind engine;
  {
    auto connections = state.connections.lock();
    auto found = find_connection(connections->connections(), id);
    if (!found) return command_failure(std::move(found).error());
    engine = found->engine;
  }

  const std::uint64_t started_at = unix_millis_now();
  const auto started = std::chrono::steady_clock::now();
  Result<json::Value> result = [&]() -> Result<json::Value> {
    // A connection that is saved but not open is recorded like a failed run.
    std::shared_ptr<EngineSession> session = TAVOLK_TRY(state.sessions->session_for(id));
    return session->run_console(input);
  }();

  const ConsoleFacts facts = console_facts(result);
  QueryHistory entry;
  entry.connection_id = id;
  entry.engine = engine;
  entry.input = input;
  entry.started_at = started_at;
  entry.duration_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  entry.success = !facts.error.has_value();
  entry.rows = facts.rows;
  entry.error = facts.error;
  record_console_history(state, std::move(entry));

  return reply(std::move(result));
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
