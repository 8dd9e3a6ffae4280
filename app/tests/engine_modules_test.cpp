// The engine modules as the program opens them: each connects to its real test server (or,
// for MongoDB, which has none here, answers with the engine's own refusal), and the faults of
// a module folder are named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine_modules.hpp"
#include "tavolk/testing/environment.hpp"

namespace tavolk::app {
namespace {

using ::tavolk::testing::env_or_empty;

const std::filesystem::path kFolder = TAVOLK_ENGINE_MODULE_FOLDER;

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

TEST(EngineModules, PostgresModuleConnectsToTheServer) {
  REQUIRE_SERVICE("TAVOLK_PG_NOSSL_PORT");
  ModuleConnector connector(EngineKind::Postgres, "postgres", kFolder);
  ConnectionConfig c = config(EngineKind::Postgres, "TAVOLK_PG_HOST", "TAVOLK_PG_NOSSL_PORT",
                              "TAVOLK_PG_ADMIN_USER");
  c.database = "postgres";
  auto session = connector.connect(c, env_or_empty("TAVOLK_PG_ADMIN_PASSWORD"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  EXPECT_FALSE((*session)->server().version.empty());
  auto overview = (*session)->load_view("overview", json::Value());
  EXPECT_TRUE(overview) << core_error_display(overview.error());
}

TEST(EngineModules, MysqlModuleConnectsToTheServer) {
  REQUIRE_SERVICE("TAVOLK_MARIADB_PORT");
  ModuleConnector connector(EngineKind::Mysql, "mysql", kFolder);
  ConnectionConfig c = config(EngineKind::Mysql, "TAVOLK_MARIADB_HOST", "TAVOLK_MARIADB_PORT",
                              "TAVOLK_MARIADB_PLAIN_USER");
  c.database = env_or_empty("TAVOLK_MARIADB_DATABASE");
  auto session = connector.connect(c, env_or_empty("TAVOLK_MARIADB_PLAIN_PASSWORD"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  EXPECT_FALSE((*session)->server().version.empty());
}

TEST(EngineModules, MongoModuleAnswersWithTheEnginesOwnRefusal) {
  ModuleConnector connector(EngineKind::Mongodb, "mongodb", kFolder);
  ConnectionConfig c;
  c.id = "00000000-0000-4000-8000-00000000000f";
  c.name = "module";
  c.engine = EngineKind::Mongodb;
  c.host = "db.example";
  c.port = 27017;
  c.tls = TlsMode::Require;
  // The engine refuses TLS through a tunnel before it reaches any network.
  auto session = connector.connect(c, std::nullopt, TunnelAddress{"127.0.0.1", 1});
  ASSERT_FALSE(session);
  EXPECT_EQ(core_error_display(session.error()).find("could not be loaded"), std::string::npos)
      << core_error_display(session.error());
}

TEST(EngineModules, FolderIsBesideTheProgram) {
  EXPECT_EQ(engine_module_folder(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "engines");
}

struct FolderFault {
  const char* name;
  EngineKind kind;
  const char* module;
  const char* says;
};

class EngineModuleFaults : public ::testing::TestWithParam<FolderFault> {};

TEST_P(EngineModuleFaults, AreConnectionErrorsNamingTheFault) {
  // A folder of its own: a missing module, a library that is no module, another engine.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tavolk-modules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / "tavolk-engine-zlib.so");
  std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libz.so.1",
                                  folder / "tavolk-engine-zlib.so");
  std::filesystem::remove(folder / "tavolk-engine-postgres.so");
  std::filesystem::create_symlink(kFolder / "tavolk-engine-postgres.so",
                                  folder / "tavolk-engine-postgres.so");

  const FolderFault& fault = GetParam();
  ModuleConnector connector(fault.kind, fault.module, folder);
  ConnectionConfig c;
  c.engine = fault.kind;
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered
    auto session = connector.connect(c, std::nullopt, std::nullopt);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), CoreError::Kind::Connection);
    const std::string text = core_error_display(session.error());
    EXPECT_NE(text.find(std::string("the ") + fault.module + " engine could not be loaded"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fault.says), std::string::npos) << text;
  }
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineModuleFaults,
                         ::testing::Values(FolderFault{"missing", EngineKind::Mysql, "mysql",
                                                       "tavolk-engine-mysql.so"},
                                           FolderFault{"not a module", EngineKind::Mysql, "zlib",
                                                       "is not an engine module"},
                                           FolderFault{"another engine", EngineKind::Mysql,
                                                       "postgres", "holds another engine"}));

}  // namespace
}  // namespace tavolk::app
