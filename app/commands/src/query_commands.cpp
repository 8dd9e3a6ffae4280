// The query library commands. Every change goes through the QueryStore's operations, which
// rewrite queries.json from a changed copy and install the copy only when the write worked.
#include <algorithm>

#include "commands.hpp"

namespace tavolk::app::commands {
namespace {

// An import takes at most this many texts: the interface sends the older local history of
// one connection, and each recorded text rewrites queries.json once.
constexpr std::size_t kImportLimit = 50;

// profile_lock, the guard, then the QueryStore lock around `change`; null on success.
template <class Change>
CommandOutcome change_library(AppState& state, Change&& change) {
  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  auto queries = state.queries.lock();
  if (auto changed = change(*queries); !changed) return command_failure(std::move(changed).error());
  return CommandOutcome::answer(nullptr);
}

}  // namespace

CommandOutcome query_library(AppState& state, const Arguments&) {
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  QueryLibrary library = state.queries.lock()->library();
  return written([&](json::Writer& out) { serialize_query_library(out, library); });
}

CommandOutcome save_query(AppState& state, const Arguments& args) {
  SavedQuery query;
  if (auto bad = args.required("query", query)) return bridge_failure(std::move(*bad));
  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  auto saved = state.queries.lock()->save_query_entry(std::move(query));
  if (!saved) return command_failure(std::move(saved).error());
  return written([&](json::Writer& out) { serialize_saved_query(out, *saved); });
}

CommandOutcome delete_query(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  return change_library(state, [&](QueryStore& store) { return store.delete_query_entry(id); });
}

CommandOutcome clear_query_history(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  return change_library(state, [&](QueryStore& store) { return store.clear_history(id); });
}

CommandOutcome import_query_history(AppState& state, const Arguments& args) {
  std::string id;
  std::vector<std::string> inputs;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("inputs", inputs)) return bridge_failure(std::move(*bad));

  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  EngineKind engine;
  {
    auto connections = state.connections.lock();
    auto found = find_connection(connections->connections(), id);
    if (!found) return command_failure(std::move(found).error());
    engine = found->engine;
  }
  auto queries = state.queries.lock();
  if (inputs.size() > kImportLimit) inputs.resize(kImportLimit);
  // Last to first, each before the ones taken so far: the first text ends up newest, and a
  // text already in the history (or later in the list) is not added again.
  const auto& history = queries->library().history;
  std::vector<QueryHistory> added;
  for (auto text = inputs.rbegin(); text != inputs.rend(); ++text) {
    auto same = [&](const QueryHistory& entry) {
      return entry.connection_id == id && entry.input == *text;
    };
    if (std::any_of(history.begin(), history.end(), same) ||
        std::any_of(added.begin(), added.end(), same))
      continue;
    QueryHistory entry;
    entry.connection_id = id;
    entry.engine = engine;
    entry.input = *text;
    entry.success = true;
    added.push_back(std::move(entry));
  }
  if (added.empty()) return CommandOutcome::answer(nullptr);
  std::reverse(added.begin(), added.end());
  // One write for the whole import: it is kept whole or, refused, changes nothing.
  if (auto recorded = queries->record_history(std::move(added)); !recorded) {
    return command_failure(std::move(recorded).error());
  }
  return CommandOutcome::answer(nullptr);
}

}  // namespace tavolk::app::commands
