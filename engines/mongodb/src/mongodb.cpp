#include "tavolk/mongodb/mongodb.hpp"

#include "job.hpp"
#include "session.hpp"
#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"
#include "views.hpp"

namespace tavolk::mongodb {

namespace {

constexpr std::string_view kTunnelWithTls =
    "MongoDB TLS through SSH is not supported yet; use a direct TLS connection.";
constexpr std::string_view kConnectTimedOut = "MongoDB did not answer within 10 seconds";
constexpr std::string_view kNoServerStatus =
    "MongoDB server statistics are not available to this account.";

bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

Bson int32_command(const char* name) {
  Bson command;
  BSON_APPEND_INT32(command.get(), name, 1);
  return command;
}

}  // namespace

Result<std::string> mongodb_collection_param(const json::Value& params) {
  const json::Value* collection = params.is_object() ? params.find("collection") : nullptr;
  if (collection == nullptr || !collection->is_string() || collection->as_string().empty() ||
      collection->as_string().find('\0') != std::string::npos)
    return fail(CoreError::invalid_input("Choose a collection"));
  return collection->as_string();
}

Bson mongodb_current_op_command() {
  Bson command;
  bson_t* c = command.get();
  BSON_APPEND_INT32(c, "aggregate", 1);
  bson_t pipeline, stage, inner;
  BSON_APPEND_ARRAY_BEGIN(c, "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$currentOp", &inner);
  BSON_APPEND_BOOL(&inner, "allUsers", false);
  BSON_APPEND_BOOL(&inner, "idleConnections", false);
  bson_append_document_end(&stage, &inner);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &inner);
  BSON_APPEND_BOOL(&inner, "active", true);
  bson_append_document_end(&stage, &inner);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "2", &stage);
  BSON_APPEND_INT32(&stage, "$limit", 101);
  bson_append_document_end(&pipeline, &stage);
  bson_append_array_end(c, &pipeline);
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(c, "cursor", &cursor);
  BSON_APPEND_INT32(&cursor, "batchSize", 50);
  bson_append_document_end(c, &cursor);
  BSON_APPEND_INT32(c, "maxTimeMS", 10000);
  return command;
}

Result<ProbeResult> mongodb_probe(const MongoDatabase& database, const MongoDatabase& admin) {
  ProbeResult probe;
  // The ping is the step that reports authentication and network failures.
  TAVOLK_TRY(run_command(database, int32_command("ping").get()));
  probe.version = "unknown";
  if (auto build = run_command(admin, int32_command("buildInfo").get())) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, build->get(), "version") && BSON_ITER_HOLDS_UTF8(&it)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      probe.version.assign(text, length);
    }
  }
  probe.server_status_allowed = run_command(admin, int32_command("serverStatus").get()).has_value();
  probe.current_op_allowed =
      open_and_drop_cursor(admin, mongodb_current_op_command().get()).has_value();
  return probe;
}

MongoSession::MongoSession(ServerInfo server, MongoDatabase database, MongoDatabase admin,
                           ProbeResult probe, MongoLimits limits)
    : server_(std::move(server)),
      database_(std::move(database)),
      admin_(std::move(admin)),
      server_status_allowed_(probe.server_status_allowed),
      current_op_allowed_(probe.current_op_allowed),
      limits_(limits) {}

std::vector<ViewDescriptor> MongoSession::views() const {
  std::vector<ViewDescriptor> views = {
      view_descriptor("overview", "Overview"), view_descriptor("collections", "Collections"),
      view_descriptor("documents", "Documents"), view_descriptor("indexes", "Indexes")};
  if (current_op_allowed_) views.push_back(view_descriptor("operations", "Operations"));
  views.push_back(view_descriptor("console", "Console"));
  return views;
}

Result<json::Value> MongoSession::load_view(const std::string& view, const json::Value& params) {
  return mongodb_load_view(*this, view, params);
}

Result<SeriesSample> MongoSession::load_series() {
  auto sample = TAVOLK_TRY(mongodb_load_series(*this));
  // The registry records nothing for a failed sample, which is what "no sample" means here.
  if (!sample) return fail(CoreError::query(std::string(kNoServerStatus)));
  return std::move(*sample);
}

MongoConnector::MongoConnector(MongoLimits limits) : limits_(limits) {}

Result<std::unique_ptr<EngineSession>> MongoConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  TAVOLK_CHECK(connection_validate(config));
  if (tunnel && config.tls == TlsMode::Require)
    return fail(CoreError::invalid_input(std::string(kTunnelWithTls)));

  ClientOptions options;
  if (tunnel) {
    options.host = tunnel->host;
    options.port = tunnel->port;
  } else {
    options.host = std::string(trim_unicode_whitespace(config.host));
    options.port = config.port;
  }
  options.app_name = std::string(kAppName);
  const auto driver_ms = static_cast<std::int32_t>(limits_.driver_timeout.count());
  options.connect_timeout_ms = driver_ms;
  options.server_selection_timeout_ms = driver_ms;
  if (present(config.username)) {
    options.username = *config.username;
    options.password = std::move(password);
    options.auth_source =
        present(config.auth_database) ? *config.auth_database : std::string(kAdminDatabase);
  }
  if (config.tls == TlsMode::Require) {
    options.tls = true;
    if (config.tls_ca_file && !is_blank(*config.tls_ca_file))
      options.ca_file = TAVOLK_TRY(user_path(*config.tls_ca_file)).string();
  }

  auto client = MongoClient::create(options);
  if (!client) return fail(CoreError::connection(std::move(client).error()));
  MongoDatabase database{
      *client, present(config.database) ? *config.database : std::string(kDefaultDatabase)};
  MongoDatabase admin{*client, std::string(kAdminDatabase)};

  const auto deadline = Clock::now() + limits_.connect;
  auto job =
      Job<Result<ProbeResult>>::start([database, admin] { return mongodb_probe(database, admin); });
  if (job.wait_until(deadline) != JobEnd::Done)
    return fail(CoreError::connection(std::string(kConnectTimedOut)));
  ProbeResult probe = TAVOLK_TRY(job.take());

  ServerInfo server{EngineKind::Mongodb, std::string(kFlavor), probe.version};
  return std::unique_ptr<EngineSession>(std::make_unique<MongoSession>(
      std::move(server), std::move(database), std::move(admin), std::move(probe), limits_));
}

}  // namespace tavolk::mongodb
