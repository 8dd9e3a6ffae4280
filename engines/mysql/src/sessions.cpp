#include <algorithm>

#include "views.hpp"

namespace tavolk::mysql {

const std::string_view kProcessListStatement =
    "SELECT p.ID, p.USER, p.HOST, p.DB, p.COMMAND, p.TIME, p.STATE, p.INFO,\n"
    "                    TIMESTAMPDIFF(SECOND, t.trx_started, NOW()), t.trx_rows_locked, "
    "t.trx_rows_modified\n"
    "             FROM information_schema.PROCESSLIST p\n"
    "             LEFT JOIN information_schema.INNODB_TRX t ON t.trx_mysql_thread_id = p.ID\n"
    "             WHERE p.ID <> CONNECTION_ID()\n"
    "             ORDER BY p.COMMAND = 'Sleep', p.TIME DESC\n"
    "             LIMIT 1000";
const std::string_view kProcessListFallbackStatement =
    "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO, NULL, NULL, NULL FROM "
    "information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() ORDER BY TIME DESC LIMIT 1000";
const std::string_view kTransactionsErrorPrefix =
    "Transaction details unavailable (PROCESS privilege may be required): ";

SessionRow mysql_session_from_row(const Row& row, const std::vector<RowWait>& waits) {
  SessionRow session;
  session.id = mysql_cell_id(row, 0);
  session.user = cell_text_at(row, 1).value_or("");
  session.host = cell_text_at(row, 2).value_or("");
  session.db = cell_text_at(row, 3);
  session.command = cell_text_at(row, 4).value_or("");
  session.seconds = mysql_cell_int(row, 5);
  session.state = cell_text_at(row, 6);
  if (session.state && session.state->empty()) session.state.reset();
  session.query = cell_text_at(row, 7);
  session.transaction_seconds = mysql_cell_int(row, 8);
  session.rows_locked = mysql_cell_int(row, 9);
  session.rows_modified = mysql_cell_int(row, 10);
  session.idle_in_transaction =
      session.command == "Sleep" && session.transaction_seconds.has_value();
  for (const RowWait& wait : waits)
    if (wait.waiting_id == session.id) session.blocked_by.push_back(wait.blocking_id);
  std::sort(session.blocked_by.begin(), session.blocked_by.end());
  session.blocked_by.erase(std::unique(session.blocked_by.begin(), session.blocked_by.end()),
                           session.blocked_by.end());
  return session;
}

json::Value sessions_to_json(const std::vector<SessionRow>& sessions,
                             const std::optional<std::string>& locks_error,
                             const std::optional<std::string>& transactions_error) {
  json::Array list;
  list.reserve(sessions.size());
  for (const SessionRow& s : sessions) {
    json::Array blocked_by;
    for (std::uint64_t id : s.blocked_by) blocked_by.emplace_back(id);
    list.emplace_back(json::Object{{"id", s.id},
                                   {"user", s.user},
                                   {"host", s.host},
                                   {"db", optional_text(s.db)},
                                   {"command", s.command},
                                   {"seconds", optional_int(s.seconds)},
                                   {"state", optional_text(s.state)},
                                   {"query", optional_text(s.query)},
                                   {"transaction_seconds", optional_int(s.transaction_seconds)},
                                   {"rows_locked", optional_int(s.rows_locked)},
                                   {"rows_modified", optional_int(s.rows_modified)},
                                   {"idle_in_transaction", s.idle_in_transaction},
                                   {"blocked_by", std::move(blocked_by)}});
  }
  return json::Object{{"sessions", std::move(list)},
                      {"locks_error", optional_text(locks_error)},
                      {"transactions_error", optional_text(transactions_error)}};
}

Result<std::vector<RowWait>> mysql_row_waits(MysqlSession& session, Connection& connection,
                                             Deadline deadline);

Result<json::Value> mysql_sessions_view(MysqlSession& session) {
  PooledConnection connection = TAVOLK_TRY(session.pool_conn());
  Deadline deadline = session.view_deadline();
  std::optional<std::string> transactions_error;
  auto listed = view_query_raw(*connection, kProcessListStatement, deadline);
  QueryResult processes;
  if (listed) {
    processes = std::move(*listed);
  } else {
    if (listed.error().timed_out)
      return fail(CoreError::query("The MySQL server did not answer within the view's time limit"));
    transactions_error =
        std::string(kTransactionsErrorPrefix) + mysql_error_description(listed.error());
    processes = TAVOLK_TRY(view_query(*connection, kProcessListFallbackStatement, deadline));
  }
  std::optional<std::string> locks_error;
  std::vector<RowWait> waits;
  auto read = mysql_row_waits(session, *connection, deadline);
  if (read)
    waits = std::move(*read);
  else
    locks_error = "Blockers unavailable: " + core_error_display(read.error());
  std::vector<SessionRow> sessions;
  sessions.reserve(processes.rows.size());
  for (const Row& row : processes.rows) sessions.push_back(mysql_session_from_row(row, waits));
  return sessions_to_json(sessions, locks_error, transactions_error);
}

}  // namespace tavolk::mysql
