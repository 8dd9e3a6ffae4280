#include "backend.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "configuration.hpp"
#include "tavolk/core/recovery_profile.hpp"
#include "tavolk/core/recovery_restore.hpp"
#include "tavolk/testing/fake_engine.hpp"
#include "tavolk/testing/memory_secret_store.hpp"

#if TAVOLK_WITH_POSTGRES
#include "tavolk/postgres/postgres.hpp"
#endif
#if TAVOLK_WITH_MYSQL
#include "tavolk/mysql/mysql.hpp"
#endif
#if TAVOLK_WITH_SQLSERVER
#include "tavolk/sqlserver/sqlserver.hpp"
#endif
#if TAVOLK_WITH_MONGODB
#include "tavolk/mongodb/mongodb.hpp"
#endif
#if TAVOLK_WITH_CLICKHOUSE
#include "tavolk/clickhouse/clickhouse.hpp"
#endif
#if TAVOLK_WITH_CASSANDRA
#include "tavolk/cassandra/cassandra.hpp"
#endif
#if TAVOLK_WITH_QDRANT
#include "tavolk/qdrant/qdrant.hpp"
#endif
#if TAVOLK_WITH_OPENSEARCH
#include "tavolk/opensearch/opensearch.hpp"
#endif
#if TAVOLK_WITH_REDIS
#include "tavolk/redis/redis.hpp"
#endif
#if TAVOLK_WITH_VECTOR
#include "tavolk/vector/vector.hpp"
#endif
#if TAVOLK_WITH_SQLITE
#include "tavolk/sqlite/sqlite.hpp"
#endif
#if TAVOLK_WITH_SSH
#include "tavolk/ssh/known_hosts.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#endif

namespace tavolk::testing::host {
namespace {

// The test host's entries in the desktop's store are kept apart from the program's own.
constexpr std::string_view kTestSecretService = "app.tavolk.desktop.test-host";

// How long a restart waits for commands still running on the old back end to finish before
// the profile lock is taken again.
constexpr std::chrono::seconds kRestartPatience{30};

// A small, predictable engine for the end-to-end suite: three views, a rising metric
// series, and a console that answers documents echoing its input.
std::shared_ptr<EngineConnector> make_fake_connector() {
  FakeSessionScript script = default_session_script(kFakeEngineKind);
  script.views = {view_descriptor("overview", "Overview"), view_descriptor("sessions", "Sessions"),
                  view_descriptor("console", "Console")};
  json::Object overview;
  overview.set("server", "Fake");
  overview.set("insights", json::Array{});
  script.view_answers.emplace("overview", Result<json::Value>(json::Value(std::move(overview))));
  json::Object sessions;
  sessions.set("rows", json::Array{});
  sessions.set("truncated", false);
  script.view_answers.emplace("sessions", Result<json::Value>(json::Value(std::move(sessions))));
  script.samples = [](std::size_t call) -> Result<SeriesSample> {
    SeriesSample sample;
    sample.gauges = {{"connections", 1.0 + double(call % 5)}};
    sample.counters = {{"operations", 100.0 * double(call)}};
    return sample;
  };
  script.console = [](const std::string& input) -> Result<json::Value> {
    json::Object document;
    document.set("input", input);
    json::Object output;
    output.set("documents", json::Array{json::Value(std::move(document))});
    output.set("truncated", false);
    output.set("duration_ms", 1);
    output.set("read_only", true);
    return json::Value(std::move(output));
  };
  return std::make_shared<FakeConnector>(kFakeEngineKind, std::move(script));
}

}  // namespace

Backend::Backend(BackendOptions options) : options_(std::move(options)) {
  if (options_.system_secrets) {
    secrets_ = std::make_shared<CredentialStore>(std::string(kTestSecretService));
  } else {
    secrets_ = std::make_shared<MemorySecretStore>(std::string(kTestSecretService));
  }
  // In EngineKind order, as the program registers them.
#if TAVOLK_WITH_POSTGRES
  connectors_.push_back(std::make_shared<postgres::PostgresConnector>());
#endif
#if TAVOLK_WITH_MYSQL
  connectors_.push_back(std::make_shared<mysql::MysqlConnector>());
#endif
#if TAVOLK_WITH_SQLSERVER
  connectors_.push_back(std::make_shared<sqlserver::SqlServerConnector>());
#endif
  // The end-to-end suite's fake engine takes the MongoDB place when it is asked for.
  if (options_.fake_engine) {
    connectors_.push_back(make_fake_connector());
  } else {
#if TAVOLK_WITH_MONGODB
    connectors_.push_back(std::make_shared<mongodb::MongoConnector>());
#endif
  }
#if TAVOLK_WITH_CLICKHOUSE
  connectors_.push_back(std::make_shared<clickhouse::ClickHouseConnector>());
#endif
#if TAVOLK_WITH_CASSANDRA
  connectors_.push_back(std::make_shared<cassandra::CassandraConnector>());
#endif
#if TAVOLK_WITH_QDRANT
  connectors_.push_back(std::make_shared<qdrant::QdrantConnector>());
#endif
#if TAVOLK_WITH_OPENSEARCH
  connectors_.push_back(std::make_shared<opensearch::OpenSearchConnector>());
#endif
#if TAVOLK_WITH_REDIS
  connectors_.push_back(std::make_shared<redis::RedisConnector>());
#endif
#if TAVOLK_WITH_VECTOR
  connectors_.push_back(std::make_shared<vector::VectorConnector>());
#endif
#if TAVOLK_WITH_SQLITE
  connectors_.push_back(std::make_shared<sqlite::SqliteConnector>());
#endif
}

Backend::~Backend() {
  std::unique_lock lock(mutex_);
  state_.reset();
}

Expected<std::shared_ptr<app::AppState>, std::string> Backend::build() {
  auto recovery = open_profile_recovery(options_.profile_dir, app::kAppVersion);
  if (!recovery) return fail(core_error_display(recovery.error()));
  const bool restore_in_progress = journal_exists(*recovery);

  app::TelemetryOptions telemetry_options;
  telemetry_options.file = options_.profile_dir / app::kTelemetryFileName;
  telemetry_options.app_version = std::string(app::kAppVersion);
  telemetry_options.endpoint = options_.telemetry_endpoint;
  app::Telemetry telemetry(std::move(telemetry_options));
  if (restore_in_progress) {
    if (auto off = telemetry.set_enabled(false); !off) return fail(std::move(off).error());
  }

  auto sessions = std::make_shared<SessionRegistry>(runtime_);
  for (const auto& connector : connectors_) sessions->register_connector(connector);

  app::AppStateParts parts;
#if TAVOLK_WITH_SSH
  auto tunnels = std::make_shared<ssh::SshTunnelService>(
      ssh::share_known_hosts(ssh::known_hosts_files(options_.profile_dir / "known_hosts")));
  sessions->set_tunnel_opener(tunnels);
  parts.trust_host_key = [tunnels](const HostKey& key) {
    return ssh::trust_host_key_entry(*tunnels, key);
  };
#endif
  parts.profile_dir = options_.profile_dir;
  parts.recovery = std::make_shared<SettingsRecoveryMutex>(std::move(*recovery));
  parts.secrets = secrets_;
  parts.runtime = &runtime_;
  parts.sessions = std::move(sessions);
  parts.telemetry.emplace(std::move(telemetry));
  parts.downloads_dir = options_.downloads_dir;
  return std::make_shared<app::AppState>(std::move(parts));
}

Expected<void, std::string> Backend::open() {
  auto state = build();
  if (!state) return fail(std::move(state).error());
  std::unique_lock lock(mutex_);
  state_ = std::move(*state);
  return {};
}

std::shared_ptr<app::AppState> Backend::state() {
  std::shared_lock lock(mutex_);
  return state_;
}

void Backend::restart() {
  std::thread([this] {
    std::unique_lock lock(mutex_);
    std::weak_ptr<app::AppState> old = state_;
    state_.reset();
    // Commands still running hold the old state, and with it the profile lock.
    const auto deadline = std::chrono::steady_clock::now() + kRestartPatience;
    while (!old.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto state = build();
    if (!state) {
      std::fprintf(stderr, "tavolk-test-host: the restart failed: %s\n", state.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    state_ = std::move(*state);
  }).detach();
}

}  // namespace tavolk::testing::host
