// The sessions view: the server's backends as pg_stat_activity reports them, each with the
// listed backends it blocks.
//
// Thread safety: the fetching function uses the connection it is given, which the caller
// holds; the rest are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

struct Session {
  std::int32_t pid = 0;
  std::optional<std::string> user;
  std::optional<std::string> database;
  std::string application;
  std::optional<std::string> client;
  std::string backend_type;
  std::optional<std::string> state;
  std::optional<std::string> wait_event_type;
  std::optional<std::string> wait_event;
  std::optional<double> connected_seconds;
  std::optional<double> transaction_seconds;
  std::optional<double> query_seconds;
  std::optional<double> state_seconds;
  std::vector<std::int32_t> blocked_by;  // in the server's order
  std::vector<std::int32_t> blocking;    // listed backends naming this one, in list order
  std::optional<std::string> query;      // the first 4000 characters
};

// One row of the sessions statement, with an empty `blocking`.
Expected<Session, ClientError> postgres_session_row(const Rows& rows, int row);

// Fills every session's `blocking` with the listed sessions that name it in their
// `blocked_by`, in list order; a blocker that is not listed is left out.
void derive_blocking(std::vector<Session>& sessions);

// {"sessions": [...]}, every key of every session present.
json::Value sessions_to_json(const std::vector<Session>& sessions);

// The report of the "sessions" view: client backends only unless `all`, never the engine's
// own backend; active ones first, then by transaction start, then by pid.
Result<json::Value> postgres_load_sessions(PgClient& client, bool all);

extern const std::string_view kSessionsQuery;

}  // namespace tavolk::postgres
