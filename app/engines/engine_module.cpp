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
#elif TAVOLK_MODULE_SQLSERVER
#include "tavolk/sqlserver/sqlserver.hpp"
using ModuleEngine = tavolk::sqlserver::SqlServerConnector;
#elif TAVOLK_MODULE_CLICKHOUSE
#include "tavolk/clickhouse/clickhouse.hpp"
using ModuleEngine = tavolk::clickhouse::ClickHouseConnector;
#elif TAVOLK_MODULE_CASSANDRA
#include "tavolk/cassandra/cassandra.hpp"
using ModuleEngine = tavolk::cassandra::CassandraConnector;
#elif TAVOLK_MODULE_QDRANT
#include "tavolk/qdrant/qdrant.hpp"
using ModuleEngine = tavolk::qdrant::QdrantConnector;
#elif TAVOLK_MODULE_OPENSEARCH
#include "tavolk/opensearch/opensearch.hpp"
using ModuleEngine = tavolk::opensearch::OpenSearchConnector;
#elif TAVOLK_MODULE_REDIS
#include "tavolk/redis/redis.hpp"
using ModuleEngine = tavolk::redis::RedisConnector;
#elif TAVOLK_MODULE_VECTOR
#include "tavolk/vector/vector.hpp"
using ModuleEngine = tavolk::vector::VectorConnector;
#elif TAVOLK_MODULE_SQLITE
#include "tavolk/sqlite/sqlite.hpp"
using ModuleEngine = tavolk::sqlite::SqliteConnector;
#else
#error "the module's engine is not named"
#endif

extern "C" [[gnu::visibility("default")]] tavolk::EngineConnector* tavolk_engine_connector() {
  return new ModuleEngine();
}
