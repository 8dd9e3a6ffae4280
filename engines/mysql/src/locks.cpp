#include "tavolk/core/text.hpp"
#include "views.hpp"

namespace tavolk::mysql {

const std::string_view kRowWaitsPerformanceSchemaStatement =
    "SELECT r.trx_mysql_thread_id, r.trx_query, TIMESTAMPDIFF(SECOND, r.trx_wait_started, NOW()),\n"
    "                CONCAT(l.OBJECT_SCHEMA, '.', l.OBJECT_NAME), l.INDEX_NAME, l.LOCK_MODE,\n"
    "                b.trx_mysql_thread_id, b.trx_query, p.COMMAND, p.USER, TIMESTAMPDIFF(SECOND, "
    "b.trx_started, NOW())\n"
    "         FROM performance_schema.data_lock_waits w\n"
    "         JOIN information_schema.INNODB_TRX r ON r.trx_id = "
    "w.REQUESTING_ENGINE_TRANSACTION_ID\n"
    "         JOIN information_schema.INNODB_TRX b ON b.trx_id = w.BLOCKING_ENGINE_TRANSACTION_ID\n"
    "         LEFT JOIN performance_schema.data_locks l ON l.ENGINE_LOCK_ID = "
    "w.REQUESTING_ENGINE_LOCK_ID\n"
    "         LEFT JOIN information_schema.PROCESSLIST p ON p.ID = b.trx_mysql_thread_id\n"
    "         ORDER BY r.trx_wait_started\n"
    "         LIMIT 200";
const std::string_view kRowWaitsInformationSchemaStatement =
    "SELECT r.trx_mysql_thread_id, r.trx_query, TIMESTAMPDIFF(SECOND, r.trx_wait_started, NOW()),\n"
    "                l.lock_table, l.lock_index, l.lock_mode,\n"
    "                b.trx_mysql_thread_id, b.trx_query, p.COMMAND, p.USER, TIMESTAMPDIFF(SECOND, "
    "b.trx_started, NOW())\n"
    "         FROM information_schema.INNODB_LOCK_WAITS w\n"
    "         JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id\n"
    "         JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id\n"
    "         LEFT JOIN information_schema.INNODB_LOCKS l ON l.lock_id = w.requested_lock_id\n"
    "         LEFT JOIN information_schema.PROCESSLIST p ON p.ID = b.trx_mysql_thread_id\n"
    "         ORDER BY r.trx_wait_started\n"
    "         LIMIT 200";
const std::string_view kMetadataWaitsStatement =
    "SELECT t.PROCESSLIST_ID, t.PROCESSLIST_INFO, CONCAT(m.OBJECT_SCHEMA, '.', m.OBJECT_NAME), "
    "m.LOCK_TYPE,\n"
    "                    t.PROCESSLIST_TIME,\n"
    "                    (SELECT GROUP_CONCAT(DISTINCT h.PROCESSLIST_ID)\n"
    "                     FROM performance_schema.metadata_locks g\n"
    "                     JOIN performance_schema.threads h ON h.THREAD_ID = g.OWNER_THREAD_ID\n"
    "                     WHERE g.LOCK_STATUS = 'GRANTED' AND g.OBJECT_TYPE = m.OBJECT_TYPE\n"
    "                       AND g.OBJECT_SCHEMA <=> m.OBJECT_SCHEMA AND g.OBJECT_NAME <=> "
    "m.OBJECT_NAME\n"
    "                       AND h.PROCESSLIST_ID IS NOT NULL)\n"
    "             FROM performance_schema.metadata_locks m\n"
    "             JOIN performance_schema.threads t ON t.THREAD_ID = m.OWNER_THREAD_ID\n"
    "             WHERE m.LOCK_STATUS = 'PENDING' AND m.OBJECT_TYPE = 'TABLE'\n"
    "             LIMIT 100";
const std::string_view kMysql8LockMessage =
    "MySQL lock diagnostics require SELECT access to performance_schema.data_lock_waits and "
    "PROCESS for transaction details";

namespace {

constexpr std::size_t kRowWaitLimit = 200;
constexpr std::size_t kMetadataWaitLimit = 100;

}  // namespace

RowWait mysql_row_wait_from_row(const Row& row) {
  RowWait wait;
  wait.waiting_id = mysql_cell_id(row, 0);
  wait.waiting_query = cell_text_at(row, 1);
  wait.wait_seconds = mysql_cell_int(row, 2);
  wait.table = cell_text_at(row, 3);
  wait.index = cell_text_at(row, 4);
  wait.lock_mode = cell_text_at(row, 5);
  wait.blocking_id = mysql_cell_id(row, 6);
  wait.blocking_query = cell_text_at(row, 7);
  wait.blocking_command = cell_text_at(row, 8);
  wait.blocking_user = cell_text_at(row, 9);
  wait.blocking_transaction_seconds = mysql_cell_int(row, 10);
  return wait;
}

std::vector<std::uint64_t> parse_holders(const std::optional<std::string>& cell) {
  std::vector<std::uint64_t> holders;
  if (!cell) return holders;
  std::string_view rest = *cell;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
    if (auto value = parse_unsigned_decimal(piece)) holders.push_back(*value);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return holders;
}

MetadataWait mysql_metadata_wait_from_row(const Row& row) {
  MetadataWait wait;
  std::optional<std::int64_t> id = mysql_cell_int(row, 0);
  if (id && *id >= 0) wait.waiting_id = static_cast<std::uint64_t>(*id);
  wait.waiting_query = cell_text_at(row, 1);
  wait.object = cell_text_at(row, 2).value_or("");
  wait.lock_type = cell_text_at(row, 3).value_or("");
  wait.wait_seconds = mysql_cell_int(row, 4);
  wait.holders = parse_holders(cell_text_at(row, 5));
  return wait;
}

RowWaitChoice mysql_row_wait_choice(bool lock_waits_readable, const ServerInfo& server) {
  if (lock_waits_readable) return {kRowWaitsPerformanceSchemaStatement, std::nullopt};
  if (server.flavor == "MariaDB") return {kRowWaitsInformationSchemaStatement, std::nullopt};
  std::string_view major = server.version;
  major = major.substr(0, major.find('.'));
  if (auto number = parse_unsigned_decimal(major); number && *number >= 8)
    return {std::nullopt, kMysql8LockMessage};
  return {kRowWaitsInformationSchemaStatement, std::nullopt};
}

Result<std::vector<RowWait>> mysql_row_waits(MysqlSession& session, Connection& connection,
                                             Deadline deadline) {
  RowWaitChoice choice =
      mysql_row_wait_choice(session.settings().lock_waits_readable, session.server());
  if (choice.refusal) return fail(CoreError::query(std::string(*choice.refusal)));
  QueryResult result = TAVOLK_TRY(view_query(connection, *choice.statement, deadline));
  std::vector<RowWait> waits;
  for (const Row& row : result.rows) {
    if (waits.size() >= kRowWaitLimit) break;
    waits.push_back(mysql_row_wait_from_row(row));
  }
  return waits;
}

json::Value locks_to_json(const std::vector<RowWait>& row_waits,
                          const std::vector<MetadataWait>& metadata_waits, bool metadata_available,
                          const std::optional<std::string>& row_error) {
  json::Array rows;
  for (const RowWait& w : row_waits)
    rows.emplace_back(json::Object{
        {"waiting_id", w.waiting_id},
        {"waiting_query", optional_text(w.waiting_query)},
        {"wait_seconds", optional_int(w.wait_seconds)},
        {"table", optional_text(w.table)},
        {"index", optional_text(w.index)},
        {"lock_mode", optional_text(w.lock_mode)},
        {"blocking_id", w.blocking_id},
        {"blocking_query", optional_text(w.blocking_query)},
        {"blocking_command", optional_text(w.blocking_command)},
        {"blocking_user", optional_text(w.blocking_user)},
        {"blocking_transaction_seconds", optional_int(w.blocking_transaction_seconds)}});
  json::Array metadata;
  for (const MetadataWait& w : metadata_waits) {
    json::Array holders;
    for (std::uint64_t id : w.holders) holders.emplace_back(id);
    metadata.emplace_back(json::Object{
        {"waiting_id", w.waiting_id ? json::Value(*w.waiting_id) : json::Value(nullptr)},
        {"waiting_query", optional_text(w.waiting_query)},
        {"object", w.object},
        {"lock_type", w.lock_type},
        {"wait_seconds", optional_int(w.wait_seconds)},
        {"holders", std::move(holders)}});
  }
  return json::Object{{"row_waits", std::move(rows)},
                      {"metadata_waits", std::move(metadata)},
                      {"metadata_available", metadata_available},
                      {"row_error", optional_text(row_error)}};
}

Result<json::Value> mysql_locks_view(MysqlSession& session) {
  PooledConnection connection = TAVOLK_TRY(session.pool_conn());
  Deadline deadline = session.view_deadline();
  std::optional<std::string> row_error;
  std::vector<RowWait> waits;
  auto read = mysql_row_waits(session, *connection, deadline);
  if (read)
    waits = std::move(*read);
  else
    row_error = "Row lock information unavailable: " + core_error_display(read.error());
  std::vector<MetadataWait> metadata;
  bool metadata_available = false;
  if (!connection->broken()) {
    auto listed = view_query_raw(*connection, kMetadataWaitsStatement, deadline);
    if (listed) {
      metadata_available = true;
      for (const Row& row : listed->rows) {
        if (metadata.size() >= kMetadataWaitLimit) break;
        metadata.push_back(mysql_metadata_wait_from_row(row));
      }
    }
  }
  return locks_to_json(waits, metadata, metadata_available, row_error);
}

}  // namespace tavolk::mysql
