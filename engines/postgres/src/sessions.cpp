/*
 * Builds the report of the server's backends in three steps: postgres_load_sessions runs the query
 * and decodes its rows, derive_blocking turns the "blocked by" lists around into "blocking" lists,
 * and sessions_to_json renders the result. Decoding goes by column position, so it is tied to the
 * order of the query's select list. The middle step works on the whole list at once and has to
 * come after the last row is decoded and before rendering.
 */
#include "sessions.hpp"

#include <unordered_map>

#include "view_support.hpp"

namespace tavolk::postgres {

// $1 is the "all" flag, bound as a boolean.
const std::string_view kSessionsQuery =
    "SELECT pid, usename::text, datname::text, coalesce(application_name, ''), "
    "client_addr::text,\n"
    "       coalesce(backend_type, ''), state, wait_event_type, wait_event,\n"
    "       extract(epoch FROM now() - backend_start)::float8,\n"
    "       extract(epoch FROM now() - xact_start)::float8,\n"
    "       extract(epoch FROM now() - query_start)::float8,\n"
    "       extract(epoch FROM now() - state_change)::float8,\n"
    "       pg_blocking_pids(pid), left(query, 4000)\n"
    "FROM pg_stat_activity\n"
    "WHERE pid <> pg_backend_pid() AND ($1 OR backend_type = 'client backend')\n"
    "ORDER BY state = 'active' DESC, xact_start NULLS LAST, pid";

// Column numbers follow kSessionsQuery. The two columns wrapped in coalesce are read as plain
// text. Those read as optional can be null, such as client_addr on a Unix-domain socket or
// xact_start outside a transaction, and null must stay distinct from an empty string or zero
// seconds.
Expected<Session, ClientError> postgres_session_row(const Rows& rows, int row) {
  Session session;
  session.pid = TAVOLK_TRY(rows.int32(row, 0));
  session.user = TAVOLK_TRY(rows.optional_text(row, 1));
  session.database = TAVOLK_TRY(rows.optional_text(row, 2));
  session.application = TAVOLK_TRY(rows.text(row, 3));
  session.client = TAVOLK_TRY(rows.optional_text(row, 4));
  session.backend_type = TAVOLK_TRY(rows.text(row, 5));
  session.state = TAVOLK_TRY(rows.optional_text(row, 6));
  session.wait_event_type = TAVOLK_TRY(rows.optional_text(row, 7));
  session.wait_event = TAVOLK_TRY(rows.optional_text(row, 8));
  session.connected_seconds = TAVOLK_TRY(rows.optional_float8(row, 9));
  session.transaction_seconds = TAVOLK_TRY(rows.optional_float8(row, 10));
  session.query_seconds = TAVOLK_TRY(rows.optional_float8(row, 11));
  session.state_seconds = TAVOLK_TRY(rows.optional_float8(row, 12));
  session.blocked_by = TAVOLK_TRY(rows.int32_array(row, 13));
  session.query = TAVOLK_TRY(rows.optional_text(row, 14));
  return session;
}

// Indexes the pids, then walks the waiters in list order and appends each to its blockers. With 10
// blocked by {20}, 20 blocked by none and 30 blocked by {20, 99}, session 20 ends with blocking
// {10, 30} and 99 is dropped. It appends without clearing, so `blocking` must be empty on entry: a
// second call would double every entry. A pid repeated in `blocked_by` is repeated in `blocking`
// too.
void derive_blocking(std::vector<Session>& sessions) {
  // The first listed session of each pid receives the waiters.
  std::unordered_map<std::int32_t, std::size_t> first_of;
  first_of.reserve(sessions.size());
  // emplace leaves an existing entry alone, which is what makes the first position win; assigning
  // through operator[] would keep the last.
  for (std::size_t i = 0; i < sessions.size(); ++i) first_of.emplace(sessions[i].pid, i);
  for (std::size_t waiter = 0; waiter < sessions.size(); ++waiter) {
    for (std::int32_t blocker : sessions[waiter].blocked_by) {
      auto found = first_of.find(blocker);
      if (found != first_of.end()) sessions[found->second].blocking.push_back(sessions[waiter].pid);
    }
  }
}

namespace {

// An absent value still yields a json::Value, so the caller can set the key unconditionally and
// the object's shape does not depend on the row.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value optional_number(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value();
}

json::Value pids(const std::vector<std::int32_t>& list) {
  json::Array out;
  out.reserve(list.size());
  for (std::int32_t pid : list) out.emplace_back(pid);
  return json::Value(std::move(out));
}

}  // namespace

json::Value sessions_to_json(const std::vector<Session>& sessions) {
  json::Array list;
  list.reserve(sessions.size());
  for (const auto& session : sessions) {
    json::Object out;
    out.set("pid", session.pid);
    out.set("user", optional_text(session.user));
    out.set("database", optional_text(session.database));
    out.set("application", session.application);
    out.set("client", optional_text(session.client));
    out.set("backend_type", session.backend_type);
    out.set("state", optional_text(session.state));
    out.set("wait_event_type", optional_text(session.wait_event_type));
    out.set("wait_event", optional_text(session.wait_event));
    out.set("connected_seconds", optional_number(session.connected_seconds));
    out.set("transaction_seconds", optional_number(session.transaction_seconds));
    out.set("query_seconds", optional_number(session.query_seconds));
    out.set("state_seconds", optional_number(session.state_seconds));
    out.set("blocked_by", pids(session.blocked_by));
    out.set("blocking", pids(session.blocking));
    out.set("query", optional_text(session.query));
    list.emplace_back(std::move(out));
  }
  json::Object report;
  report.set("sessions", std::move(list));
  return json::Value(std::move(report));
}

Result<json::Value> postgres_load_sessions(PgClient& client, bool all) {
  // The flag travels as text that the server parses as a boolean. When it is false, only the
  // backend_type test can let a row through.
  Rows rows = TAVOLK_PG_TRY(client.query(kSessionsQuery, {std::string(all ? "true" : "false")}));
  std::vector<Session> sessions;
  sessions.reserve(static_cast<std::size_t>(rows.size()));
  for (int row = 0; row < rows.size(); ++row)
    sessions.push_back(TAVOLK_PG_TRY(postgres_session_row(rows, row)));
  // Cannot be done row by row: active sessions sort first, so a waiter often precedes the
  // idle-in-transaction session that blocks it.
  derive_blocking(sessions);
  return sessions_to_json(sessions);
}

}  // namespace tavolk::postgres
