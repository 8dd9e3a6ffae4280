// The engine modules as the program opens them from the images it carries: each connects to
// its real test server (or, for MongoDB, which has none here, answers with the engine's own
// refusal), and the faults of an image are named.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine_modules.hpp"
#include "tavolk/core/tls.hpp"
#include "tavolk/testing/environment.hpp"

namespace tavolk::app {
namespace {

using ::tavolk::testing::env_or_empty;

ConnectionConfig config(EngineKind engine, const char* host_var, const char* port_var,
                        const char* user_var) {
  ConnectionConfig config;
  config.id = "00000000-0000-4000-8000-00000000000e";
  config.name = "module";
  config.engine = engine;
  config.host = env_or_empty(host_var);
  config.port = static_cast<std::uint16_t>(std::stoi(env_or_empty(port_var)));
  config.username = env_or_empty(user_var);
  config.tls = TlsMode::Disable;
  return config;
}

// Services absent is a skip on a developer's machine, a failure where they were started.
#define REQUIRE_SERVICE(variable)                                      \
  if (env_or_empty(variable).empty()) {                                \
    if (!env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())             \
      FAIL() << variable << " not set although the test services run"; \
    GTEST_SKIP() << variable << " not set: no test server";            \
  }

// The program reads CA bundles for its own HTTP requests with OpenSSL opened on first use:
// nothing has loaded libcrypto before (CTest runs each test in a process of its own).
TEST(EngineModules, CaBundlesOpenOpenSslOnFirstUse) {
  REQUIRE_SERVICE("TAVOLK_TEST_CA");
  EXPECT_EQ(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr);
  const tls::CaFileRules rules{1 << 20,     false,         "unreadable", "not a file",
                               "too large", "invalid: {}", "none"};
  auto bundle = tls::load_ca_file(env_or_empty("TAVOLK_TEST_CA"), rules);
  ASSERT_TRUE(bundle) << core_error_display(bundle.error());
  EXPECT_EQ(bundle->size(), 1u);
  X509_STORE* store = bundle->new_store();
  ASSERT_NE(store, nullptr);
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(crypto, nullptr);
  reinterpret_cast<void (*)(X509_STORE*)>(dlsym(crypto, "X509_STORE_free"))(store);
  dlclose(crypto);
  auto broken = tls::CaBundle::from_pem(
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", rules);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::InvalidInput);
  // The rules' text with OpenSSL's reason.
  EXPECT_NE(core_error_display(broken.error()).find("invalid: too long"), std::string::npos)
      << core_error_display(broken.error());
}

// All three in one process, one after the other, as a user opening such connections would.
TEST(EngineModules, EachModuleOpensBesideTheOthers) {
  REQUIRE_SERVICE("TAVOLK_PG_NOSSL_PORT");
  REQUIRE_SERVICE("TAVOLK_MARIADB_PORT");

  // MongoDB has no test server here: the engine's own refusal of TLS through a tunnel, given
  // before it reaches any network, shows that its module runs.
  ModuleConnector mongo(EngineKind::Mongodb, "mongodb", engine_module_image(EngineKind::Mongodb));
  ConnectionConfig m;
  m.id = "00000000-0000-4000-8000-00000000000f";
  m.name = "module";
  m.engine = EngineKind::Mongodb;
  m.host = "db.example";
  m.port = 27017;
  m.tls = TlsMode::Require;
  auto refused = mongo.connect(m, std::nullopt, TunnelAddress{"127.0.0.1", 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()).find("could not be loaded"), std::string::npos)
      << core_error_display(refused.error());

  ModuleConnector postgres(EngineKind::Postgres, "postgres",
                           engine_module_image(EngineKind::Postgres));
  ConnectionConfig p = config(EngineKind::Postgres, "TAVOLK_PG_HOST", "TAVOLK_PG_NOSSL_PORT",
                              "TAVOLK_PG_ADMIN_USER");
  p.database = "postgres";
  auto pg = postgres.connect(p, env_or_empty("TAVOLK_PG_ADMIN_PASSWORD"), std::nullopt);
  ASSERT_TRUE(pg) << core_error_display(pg.error());
  EXPECT_FALSE((*pg)->server().version.empty());
  auto overview = (*pg)->load_view("overview", json::Value());
  EXPECT_TRUE(overview) << core_error_display(overview.error());

  ModuleConnector mysql(EngineKind::Mysql, "mysql", engine_module_image(EngineKind::Mysql));
  ConnectionConfig c = config(EngineKind::Mysql, "TAVOLK_MARIADB_HOST", "TAVOLK_MARIADB_PORT",
                              "TAVOLK_MARIADB_PLAIN_USER");
  c.database = env_or_empty("TAVOLK_MARIADB_DATABASE");
  auto my = mysql.connect(c, env_or_empty("TAVOLK_MARIADB_PLAIN_PASSWORD"), std::nullopt);
  ASSERT_TRUE(my) << core_error_display(my.error());
  EXPECT_FALSE((*my)->server().version.empty());
  // A second connect reuses the open module.
  EXPECT_TRUE(mysql.connect(c, env_or_empty("TAVOLK_MARIADB_PLAIN_PASSWORD"), std::nullopt));
}

TEST(EngineModules, RedisAndClickHouseModulesServeTheirServers) {
  REQUIRE_SERVICE("TAVOLK_REDIS_PORT");
  REQUIRE_SERVICE("TAVOLK_CLICKHOUSE_HTTP_PORT");
  REQUIRE_SERVICE("TAVOLK_TEST_CA");

  ModuleConnector redis(EngineKind::Redis, "redis", engine_module_image(EngineKind::Redis));
  ConnectionConfig r = config(EngineKind::Redis, "TAVOLK_REDIS_HOST", "TAVOLK_REDIS_PORT",
                              "TAVOLK_REDIS_NO_SUCH_USER");
  r.username.reset();
  auto rs = redis.connect(r, env_or_empty("TAVOLK_REDIS_PASSWORD"), std::nullopt);
  ASSERT_TRUE(rs) << core_error_display(rs.error());
  EXPECT_FALSE((*rs)->server().version.empty());
  auto redis_overview = (*rs)->load_view("overview", json::Value());
  EXPECT_TRUE(redis_overview) << core_error_display(redis_overview.error());

  ModuleConnector clickhouse(EngineKind::Clickhouse, "clickhouse",
                             engine_module_image(EngineKind::Clickhouse));
  ConnectionConfig c = config(EngineKind::Clickhouse, "TAVOLK_CLICKHOUSE_HOST",
                              "TAVOLK_CLICKHOUSE_HTTP_PORT", "TAVOLK_CLICKHOUSE_USER");
  auto cs = clickhouse.connect(c, env_or_empty("TAVOLK_CLICKHOUSE_PASSWORD"), std::nullopt);
  ASSERT_TRUE(cs) << core_error_display(cs.error());
  EXPECT_FALSE((*cs)->server().version.empty());
  auto clickhouse_overview = (*cs)->load_view("overview", json::Value());
  EXPECT_TRUE(clickhouse_overview) << core_error_display(clickhouse_overview.error());

  // Over TLS, trusting the test CA's file: the program opens OpenSSL itself for the bundle
  // while the module's libraries run the connection.
  c.host = "localhost";
  c.port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_CLICKHOUSE_HTTPS_PORT")));
  c.tls = TlsMode::Require;
  c.tls_ca_file = env_or_empty("TAVOLK_TEST_CA");
  auto tls = clickhouse.connect(c, env_or_empty("TAVOLK_CLICKHOUSE_PASSWORD"), std::nullopt);
  ASSERT_TRUE(tls) << core_error_display(tls.error());
  EXPECT_TRUE((*tls)->load_view("overview", json::Value()));
}

// A port of 127.0.0.1 that refuses connections for as long as this lives: bound, never
// listening, so no other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("could not reserve a port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Each network engine's module opens and runs its own engine: the refused connect is
// reported by the engine, not as a module fault. (MongoDB's driver waits out its server
// selection instead; its module is checked above.)
TEST(EngineModules, EveryNetworkEngineRunsFromItsModule) {
  const RefusingPort refusing;
  const std::pair<EngineKind, const char*> modules[] = {
      {EngineKind::Postgres, "postgres"},     {EngineKind::Mysql, "mysql"},
      {EngineKind::Sqlserver, "sqlserver"},   {EngineKind::Clickhouse, "clickhouse"},
      {EngineKind::Cassandra, "cassandra"},   {EngineKind::Qdrant, "qdrant"},
      {EngineKind::Opensearch, "opensearch"}, {EngineKind::Redis, "redis"},
  };
  for (const auto& [kind, name] : modules) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(engine_module_image(kind).empty());
    ModuleConnector connector(kind, name, engine_module_image(kind));
    ConnectionConfig c;
    c.id = "00000000-0000-4000-8000-000000000010";
    c.name = "module";
    c.engine = kind;
    c.host = "127.0.0.1";
    c.port = refusing.port();
    c.username = "user";
    c.database = "db";
    c.tls = TlsMode::Disable;
    auto session = connector.connect(c, std::string("secret"), std::nullopt);
    ASSERT_FALSE(session);
    const std::string text = core_error_display(session.error());
    EXPECT_EQ(text.find("could not be loaded"), std::string::npos) << text;
  }
}

// The local engines too: SQLite opens a database file, the vector store reports its own
// fault for a folder that does not exist.
TEST(EngineModules, TheLocalEnginesRunFromTheirModules) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir());
  const std::filesystem::path database = folder / "module.sqlite";
  std::filesystem::remove(database);
  std::ofstream(database).close();  // an empty file is an empty database

  ModuleConnector sqlite(EngineKind::Sqlite, "sqlite", engine_module_image(EngineKind::Sqlite));
  ConnectionConfig s;
  s.id = "00000000-0000-4000-8000-000000000011";
  s.name = "module";
  s.engine = EngineKind::Sqlite;
  s.path = database.string();
  auto session = sqlite.connect(s, std::nullopt, std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  EXPECT_FALSE((*session)->server().version.empty());
  auto overview = (*session)->load_view("overview", json::Value());
  EXPECT_TRUE(overview) << core_error_display(overview.error());

  ModuleConnector vector(EngineKind::Vector, "vector", engine_module_image(EngineKind::Vector));
  ConnectionConfig v = s;
  v.engine = EngineKind::Vector;
  v.path = (folder / "no-such-folder" / "store").string();
  auto refused = vector.connect(v, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()).find("could not be loaded"), std::string::npos)
      << core_error_display(refused.error());
}

// The tunnel module runs the SSH tunnel service: its own texts answer a refused server and
// a key that is not one; without an image, both name the fault.
TEST(EngineModules, TheTunnelModuleServesTunnelsAndTrust) {
  const RefusingPort refusing;
  const std::filesystem::path known_hosts =
      std::filesystem::path(::testing::TempDir()) / "module-known_hosts";
  SshConfig ssh;
  ssh.host = "127.0.0.1";
  ssh.port = refusing.port();
  ssh.username = "tunnel";
  HostKey key{"127.0.0.1", refusing.port(), "ssh-ed25519", "SHA256:x", "not a key"};

  ModuleTunnelService tunnels(tunnel_module_image(), known_hosts);
  auto opened = tunnels.open(ssh, std::string("secret"), "db.example", 5432);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(core_error_display(opened.error()).find("tunnel@127.0.0.1:"), std::string::npos)
      << core_error_display(opened.error());
  auto trusted = tunnels.trust_host_key(key);
  ASSERT_FALSE(trusted);
  EXPECT_NE(core_error_display(trusted.error()).find("not an SSH public key"), std::string::npos)
      << core_error_display(trusted.error());
  EXPECT_FALSE(std::filesystem::exists(known_hosts));

  ModuleTunnelService none({}, known_hosts);
  for (const std::string& text : {core_error_display(none.open(ssh, std::nullopt, "db", 1).error()),
                                  core_error_display(none.trust_host_key(key).error())}) {
    EXPECT_EQ(text, "the SSH tunnel could not be loaded: this build carries no module for it");
  }
}

std::vector<unsigned char> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EngineModules, FaultsOfAnImageAreConnectionErrorsNamingThem) {
  const std::vector<unsigned char> zlib = file_bytes("/usr/lib/x86_64-linux-gnu/libz.so.1");
  ASSERT_FALSE(zlib.empty());
  const std::vector<unsigned char> garbage(4096, 0x5a);
  struct Case {
    EngineKind kind;
    std::span<const unsigned char> image;
    const char* says;
  };
  const Case cases[] = {
      {EngineKind::Sqlite, {}, "this build carries no module for it"},
      {EngineKind::Mysql, garbage, "invalid ELF header"},
      {EngineKind::Mysql, zlib, "the image is not an engine module"},
      {EngineKind::Mysql, engine_module_image(EngineKind::Postgres),
       "the image holds another engine"},
  };
  for (const Case& c : cases) {
    ModuleConnector connector(c.kind, "some", c.image);
    ConnectionConfig config;
    config.engine = c.kind;
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered
      auto session = connector.connect(config, std::nullopt, std::nullopt);
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().kind(), CoreError::Kind::Connection);
      const std::string text = core_error_display(session.error());
      EXPECT_EQ(text.rfind("the some engine could not be loaded: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tavolk::app
