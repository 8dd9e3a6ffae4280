// The entry of one engine module; the build compiles it once per module, naming the engine.
#include "tavolk/core/engine.hpp"

#if TAVOLK_MODULE_POSTGRES
#include "tavolk/postgres/postgres.hpp"
using ModuleEngine = tavolk::postgres::PostgresConnector;
#elif TAVOLK_MODULE_MYSQL
#include "tavolk/mysql/mysql.hpp"
using ModuleEngine = tavolk::mysql::MysqlConnector;
#elif TAVOLK_MODULE_MONGODB
#include "tavolk/mongodb/mongodb.hpp"
using ModuleEngine = tavolk::mongodb::MongoConnector;
#else
#error "the module's engine is not named"
#endif

extern "C" [[gnu::visibility("default")]] tavolk::EngineConnector* tavolk_engine_connector() {
  return new ModuleEngine();
}
