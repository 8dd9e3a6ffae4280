/*
 * Opens PostgreSQL connections from a saved configuration and serves the reports of one open
 * session. A connect call turns the configuration into libpq settings, opens the client with the
 * session setup, then sends one probe whose answers become the server info and the capabilities
 * that the session keeps. Every later view request is checked against those capabilities before
 * the main connection is taken, and is then dispatched to the loader of its view. The rest is
 * support for that session: an eventfd wake-up that another thread can raise, and the error texts
 * for lost or slow connections.
 */
#include "tavolk/postgres/postgres.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "connect.hpp"
#include "indexes.hpp"
#include "locks.hpp"
#include "overview.hpp"
#include "queries.hpp"
#include "session.hpp"
#include "sessions.hpp"
#include "tables.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/text.hpp"
#include "vectors.hpp"
#include "view_request.hpp"

namespace tavolk::postgres {

namespace {

constexpr std::string_view kApplicationName = "Tavolk";
// Text rather than a number, because libpq takes each setting as a string; the unit is seconds.
constexpr std::string_view kConnectTimeoutSeconds = "10";
constexpr std::string_view kDefaultUser = "postgres";
constexpr std::string_view kDefaultDatabase = "postgres";

// Runs after the session's setup, so every name here is pg_catalog's. The last two columns
// are the schemas of the two extensions, which the views name their objects with.
constexpr std::string_view kProbe =
    "SELECT current_setting('server_version'), current_setting('server_version_num')::int,\n"
    "                        EXISTS (SELECT 1 FROM pg_extension WHERE extname = "
    "'pg_stat_statements'),\n"
    "                        (SELECT extversion FROM pg_extension WHERE extname = 'vector'),\n"
    "                        (SELECT n.nspname::text FROM pg_extension e JOIN pg_namespace n "
    "ON n.oid = e.extnamespace WHERE e.extname = 'pg_stat_statements'),\n"
    "                        (SELECT n.nspname::text FROM pg_extension e JOIN pg_namespace n "
    "ON n.oid = e.extnamespace WHERE e.extname = 'vector')";

}  // namespace

// Returns the first word of the server's version text: "16.4 (Debian 16.4-1)" gives "16.4".
// Leading blanks are skipped, and a text without any blank after the word is returned from the
// word to its end. An empty or all-blank text comes back unchanged.
std::string cut_server_version(std::string_view server_version) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < server_version.size()) {
    // The offset is kept before next_code_point moves i past the character, so both ends of the
    // cut fall on the first byte of a character, even when that character takes several bytes.
    std::size_t at = i;
    bool blank = is_unicode_whitespace(next_code_point(server_version, i));
    if (start == std::string_view::npos) {
      if (!blank) start = at;
    } else if (blank) {
      return std::string(server_version.substr(start, at - start));
    }
  }
  if (start == std::string_view::npos) return std::string(server_version);
  return std::string(server_version.substr(start));
}

Result<PostgresConnectParams> connect_params(const ConnectionConfig& config,
                                             const std::optional<std::string>& password,
                                             const std::optional<TunnelAddress>& tunnel,
                                             const TrustStore& trust) {
  // libpq reads an empty host as "the local Unix socket" and an empty user as "the
  // operating-system user"; either would log in somewhere the configuration never named.
  if (config.host.empty()) return fail(CoreError::connection("The host is empty."));
  // Only a name that is present and empty is refused; an absent one passes and becomes
  // kDefaultUser below.
  if (config.username && config.username->empty())
    return fail(CoreError::connection("The user name is empty."));

  PostgresConnectParams params;
  Settings& settings = params.settings;
  // With a tunnel, host stays the configured name (the name the certificate is checked
  // against) while hostaddr sends the TCP connection to the tunnel's local end.
  settings.emplace_back("host", config.host);
  if (tunnel) settings.emplace_back("hostaddr", tunnel->host);
  settings.emplace_back("port", std::to_string(tunnel ? tunnel->port : config.port));
  settings.emplace_back("user", config.username.value_or(std::string(kDefaultUser)));
  // Unlike the user name, an empty database name is not refused: it counts as absent and takes the
  // default. Left empty, libpq would use the user name as the database.
  settings.emplace_back("dbname", config.database && !config.database->empty()
                                      ? *config.database
                                      : std::string(kDefaultDatabase));
  settings.emplace_back("application_name", kApplicationName);
  settings.emplace_back("connect_timeout", kConnectTimeoutSeconds);
  // An empty password is set too, though libpq skips an empty setting: postgres_connect
  // sends it itself when the server asks for one.
  if (password) settings.emplace_back("password", *password);
  // True only for a password that was given and is empty; an absent password leaves it false, so
  // the two cases stay apart after the settings list is built.
  params.empty_password = password && password->empty();
  params.tls = config.tls;
  params.read_only = config.read_only;
  params.ca_file = trust.ca_file;
  return params;
}

// Non-blocking, so neither signal nor clear can hang its caller; close-on-exec, so a child program
// does not inherit the descriptor. A failed eventfd leaves -1, which the destructor does not
// close.
ConsoleWake::ConsoleWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConsoleWake::~ConsoleWake() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds one to the eventfd's counter, which keeps the descriptor readable until clear is called.
// The result can be ignored for a full counter: the write fails then, but the descriptor is
// already readable.
void ConsoleWake::signal() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// One read takes the whole count and sets it to zero, so three signals are cleared by a single
// call. With nothing pending, the read fails at once instead of waiting.
void ConsoleWake::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

// Polls with a zero timeout and does not read, so asking leaves the signal in place for the next
// caller.
bool ConsoleWake::signalled() const {
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

CoreError reopen_failure(const CoreError& error, bool lost) {
  return CoreError::connection(std::string(lost ? "The connection to the server was lost and "
                                                  "could not be reopened: "
                                                : "The connection to the server could not be "
                                                  "reopened: ") +
                               first_line(error.text()));
}

// A query error, since the connection itself may be fine and merely busy; reopen_timeout below
// reports a connection error because there the connection was gone.
CoreError main_queue_timeout(std::chrono::milliseconds limit) {
  return CoreError::query("The server did not answer within " + limit_text(limit) +
                          ": the request waited all that time behind an earlier one on the same "
                          "connection; the next request tries again.");
}

CoreError reopen_timeout(std::chrono::milliseconds limit) {
  return CoreError::connection("The server did not answer within " + limit_text(limit) +
                               ": the connection to it had closed, and opening it again did not "
                               "finish in that time; the next request tries again.");
}

// The heap is given back last, after the close has released what the client held; in the other
// order that memory would stay with the process.
void PostgresSession::release_main_client() {
  client_.close();
  main_released_ = true;
  give_back_free_heap();
}

PostgresSession::PostgresSession(PostgresConnectParams params, ServerInfo server_info,
                                 Capabilities capabilities, PgClient client)
    : params_(std::move(params)),
      server_info_(std::move(server_info)),
      capabilities_(std::move(capabilities)),
      client_(std::move(client)) {}

std::vector<ViewDescriptor> PostgresSession::views() const {
  return postgres_views(capabilities_);
}

// Reading the request comes first, so an unknown view or a bad parameter is answered without
// waiting for the main connection or sending a statement.
Result<json::Value> PostgresSession::load_view(const std::string& view, const json::Value& params) {
  ViewRequest request = TAVOLK_TRY(read_view_request(view, params, capabilities_));
  // Each view sends its statements one after another on the main connection, holding it
  // for the whole report so that its statements describe one moment as far as possible.
  return with_main_client([&](PgClient& client) -> Result<json::Value> {
    switch (request.kind) {
      case ViewKind::Overview: return postgres_load_overview(client, capabilities_);
      case ViewKind::Sessions: return postgres_load_sessions(client, request.all);
      case ViewKind::Locks:
        return postgres_load_locks(client, capabilities_.server_version_num, request.all);
      case ViewKind::Queries:
        return postgres_load_queries(client, capabilities_.server_version_num,
                                     capabilities_.pg_stat_statements_schema, request.sort,
                                     request.limit);
      case ViewKind::Tables: return postgres_load_tables(client);
      case ViewKind::Indexes: return postgres_load_indexes(client);
      case ViewKind::Vectors: {
        // read_view_request offers "vectors" only with the extension.
        vectors::Vectors report = TAVOLK_TRY(postgres_load_vectors(
            client, capabilities_, capabilities_.pgvector_version.value_or("")));
        return vectors_to_json(report);
      }
    }
    // The cases above each return, so this is reached only by a kind that none of them handles.
    return fail(CoreError::unknown_view(view));
  });
}

// libpq fills settings that were left out from PG* environment variables, so the environment is
// dealt with here, before this connector can open anything.
PostgresConnector::PostgresConnector(TrustStore trust, ConsoleLimits console, ReplyLimits replies)
    : trust_(std::move(trust)), console_(console), replies_(replies) {
  neutralise_libpq_environment();
}

// Any failure on the way returns before the session exists, and the local client is then destroyed
// with its scope. Only a fully read probe leads to a session, which takes over the parameters and
// the client by move.
Result<std::unique_ptr<EngineSession>> PostgresConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  PostgresConnectParams params = TAVOLK_TRY(connect_params(config, password, tunnel, trust_));
  params.console_send_limit = console_.send;
  params.console_run_limit = console_.run;
  params.console_run_margin = console_.run_margin;
  params.console_cancel_grace = console_.cancel_grace;
  params.cancel_limit = console_.cancel;
  params.reply_limit = replies_.reply;
  PgClient client = TAVOLK_TRY(postgres_connect(params, kSessionSetup));

  auto probe = client.query_one(kProbe);
  if (!probe) return fail(CoreError::query(postgres_error_text(probe.error())));
  auto failed = [](const ClientError& error) {
    return fail(CoreError::query(postgres_error_text(error)));
  };
  // Columns are read by position, so this order and these types must follow the select list of
  // kProbe. The version, its number and the pg_stat_statements flag must be present; the pgvector
  // version and both schemas are NULL when the extension is not installed.
  auto version = probe->text(0, 0);
  if (!version) return failed(version.error());
  auto version_num = probe->int32(0, 1);
  if (!version_num) return failed(version_num.error());
  auto statements = probe->boolean(0, 2);
  if (!statements) return failed(statements.error());
  auto vector = probe->optional_text(0, 3);
  if (!vector) return failed(vector.error());
  auto statements_schema = probe->optional_text(0, 4);
  if (!statements_schema) return failed(statements_schema.error());
  auto vector_schema = probe->optional_text(0, 5);
  if (!vector_schema) return failed(vector_schema.error());

  ServerInfo server{EngineKind::Postgres, "PostgreSQL", cut_server_version(*version)};
  // Positional initialisation: the values must stay in the order of the fields of Capabilities. A
  // missing extension's schema becomes "", while its version stays absent, so the version is what
  // tells whether pgvector is there.
  Capabilities capabilities{*version_num, *statements, std::move(*vector),
                            statements_schema->value_or(""), vector_schema->value_or("")};
  return std::unique_ptr<EngineSession>(std::make_unique<PostgresSession>(
      std::move(params), std::move(server), std::move(capabilities), std::move(client)));
}

}  // namespace tavolk::postgres
