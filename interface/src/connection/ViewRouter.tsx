import type { ConnectionConfig, SessionInfo } from "../backend/types";
import { ConsoleView, type ConsoleClient } from "../console/ConsoleView";
import type { ViewClient, ViewScreenProps } from "./viewScreen";
import { CassandraOverview } from "../views/cassandra/CassandraOverview";
import { CassandraView } from "../views/cassandra/CassandraView";
import { ClickHouseOverview } from "../views/clickhouse/ClickHouseOverview";
import { ClickHouseView } from "../views/clickhouse/ClickHouseView";
import { MongoOverview } from "../views/mongodb/MongoOverview";
import { MongoView } from "../views/mongodb/MongoView";
import { MysqlOverview } from "../views/mysql/MysqlOverview";
import { MysqlView } from "../views/mysql/MysqlView";
import { OpenSearchOverview } from "../views/opensearch/OpenSearchOverview";
import { OpenSearchView } from "../views/opensearch/OpenSearchView";
import { PostgresIndexes } from "../views/postgres/PostgresIndexes";
import { PostgresLocks } from "../views/postgres/PostgresLocks";
import { PostgresOverview } from "../views/postgres/PostgresOverview";
import { PostgresQueries } from "../views/postgres/PostgresQueries";
import { PostgresSessions } from "../views/postgres/PostgresSessions";
import { PostgresTables } from "../views/postgres/PostgresTables";
import { PostgresVectors } from "../views/postgres/PostgresVectors";
import { QdrantOverview } from "../views/qdrant/QdrantOverview";
import { QdrantView } from "../views/qdrant/QdrantView";
import { RedisClients } from "../views/redis/RedisClients";
import { RedisKeys } from "../views/redis/RedisKeys";
import { RedisMemory } from "../views/redis/RedisMemory";
import { RedisOverview } from "../views/redis/RedisOverview";
import { RedisSlowlog } from "../views/redis/RedisSlowlog";
import { RedisVectors } from "../views/redis/RedisVectors";
import { SqliteIndexes } from "../views/sqlite/SqliteIndexes";
import { SqliteOverview } from "../views/sqlite/SqliteOverview";
import { SqlitePragmas } from "../views/sqlite/SqlitePragmas";
import { SqliteTables } from "../views/sqlite/SqliteTables";
import { SqlServerOverview } from "../views/sqlserver/SqlServerOverview";
import { SqlServerView } from "../views/sqlserver/SqlServerView";
import { VectorIndex } from "../views/vector/VectorIndex";
import { VectorOverview } from "../views/vector/VectorOverview";
import { VectorRecall } from "../views/vector/VectorRecall";

export type RouterClient = ViewClient & ConsoleClient;

export interface ViewRouterProps {
  config: ConnectionConfig;
  session: SessionInfo;
  view: string;
  client: RouterClient;
  onChooseView: (view: string) => void;
}

const lists = (session: SessionInfo, view: string) => session.views.some((each) => each.id === view);

/** The screen that renders a view of an engine; "console" is always the console. */
export function ViewRouter({ config, session, view, client, onChooseView }: ViewRouterProps) {
  if (view === "console") return <ConsoleView connection={config} session={session} client={client} />;
  const props: ViewScreenProps = { client, connectionId: config.id, onChooseView };
  switch (session.server.engine) {
    case "postgres":
      switch (view) {
        case "sessions":
          return <PostgresSessions {...props} />;
        case "locks":
          return <PostgresLocks {...props} />;
        case "tables":
          return <PostgresTables {...props} />;
        case "indexes":
          return <PostgresIndexes {...props} />;
        case "queries":
          return lists(session, view) ? <PostgresQueries {...props} /> : <PostgresOverview {...props} />;
        case "vectors":
          return lists(session, view) ? <PostgresVectors {...props} /> : <PostgresOverview {...props} />;
        default:
          return <PostgresOverview {...props} />;
      }
    case "sqlserver":
      return view === "overview" ? <SqlServerOverview {...props} /> : <SqlServerView {...props} client={client} view={view} />;
    case "cassandra":
      return view === "overview" ? <CassandraOverview {...props} /> : <CassandraView {...props} client={client} view={view} />;
    case "qdrant":
      return view === "overview" ? <QdrantOverview {...props} client={client} /> : <QdrantView {...props} client={client} view={view} />;
    case "opensearch":
      return view === "overview" ? (
        <OpenSearchOverview {...props} />
      ) : (
        <OpenSearchView {...props} client={client} view={view} database={config.database} />
      );
    case "mysql":
      return view === "overview" ? <MysqlOverview {...props} /> : <MysqlView {...props} view={view} />;
    case "mongodb":
      return view === "overview" ? <MongoOverview {...props} /> : <MongoView {...props} client={client} view={view} />;
    case "clickhouse":
      return view === "overview" ? <ClickHouseOverview {...props} /> : <ClickHouseView {...props} client={client} view={view} />;
    case "vector":
      switch (view) {
        case "index":
          return <VectorIndex {...props} />;
        case "recall":
          return <VectorRecall {...props} />;
        default:
          return <VectorOverview {...props} />;
      }
    case "sqlite":
      switch (view) {
        case "tables":
          return <SqliteTables {...props} />;
        case "indexes":
          return <SqliteIndexes {...props} />;
        case "pragmas":
          return <SqlitePragmas {...props} />;
        default:
          return <SqliteOverview {...props} />;
      }
    case "redis":
      switch (view) {
        case "keys":
          return <RedisKeys {...props} />;
        case "memory":
          return <RedisMemory {...props} />;
        case "clients":
          return <RedisClients {...props} />;
        case "slowlog":
          return <RedisSlowlog {...props} />;
        case "vectors":
          return lists(session, view) ? <RedisVectors {...props} /> : <RedisOverview {...props} />;
        default:
          return <RedisOverview {...props} />;
      }
    default:
      return <p className="not-built">{`The ${session.server.flavor} views are not built yet.`}</p>;
  }
}
