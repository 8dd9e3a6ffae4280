import { Suspense } from "react";
import type { ConnectionConfig, SessionInfo } from "../backend/types";
import type { ConsoleClient } from "../console/ConsoleView";
import { lazyComponent } from "../frame/lazyComponent";
import { ErrorBox, LoadingLine } from "./ViewParts";
import type { ViewClient, ViewScreenProps } from "./viewScreen";

// Every screen is fetched the first time it opens.
const ConsoleView = lazyComponent(() => import("../console/ConsoleView").then((module) => module.ConsoleView));
const CassandraOverview = lazyComponent(() => import("../views/cassandra/CassandraOverview").then((module) => module.CassandraOverview));
const CassandraView = lazyComponent(() => import("../views/cassandra/CassandraView").then((module) => module.CassandraView));
const ClickHouseOverview = lazyComponent(() => import("../views/clickhouse/ClickHouseOverview").then((module) => module.ClickHouseOverview));
const ClickHouseView = lazyComponent(() => import("../views/clickhouse/ClickHouseView").then((module) => module.ClickHouseView));
const MongoOverview = lazyComponent(() => import("../views/mongodb/MongoOverview").then((module) => module.MongoOverview));
const MongoView = lazyComponent(() => import("../views/mongodb/MongoView").then((module) => module.MongoView));
const MysqlOverview = lazyComponent(() => import("../views/mysql/MysqlOverview").then((module) => module.MysqlOverview));
const MysqlView = lazyComponent(() => import("../views/mysql/MysqlView").then((module) => module.MysqlView));
const OpenSearchOverview = lazyComponent(() => import("../views/opensearch/OpenSearchOverview").then((module) => module.OpenSearchOverview));
const OpenSearchView = lazyComponent(() => import("../views/opensearch/OpenSearchView").then((module) => module.OpenSearchView));
const PostgresIndexes = lazyComponent(() => import("../views/postgres/PostgresIndexes").then((module) => module.PostgresIndexes));
const PostgresLocks = lazyComponent(() => import("../views/postgres/PostgresLocks").then((module) => module.PostgresLocks));
const PostgresOverview = lazyComponent(() => import("../views/postgres/PostgresOverview").then((module) => module.PostgresOverview));
const PostgresQueries = lazyComponent(() => import("../views/postgres/PostgresQueries").then((module) => module.PostgresQueries));
const PostgresSessions = lazyComponent(() => import("../views/postgres/PostgresSessions").then((module) => module.PostgresSessions));
const PostgresTables = lazyComponent(() => import("../views/postgres/PostgresTables").then((module) => module.PostgresTables));
const PostgresVectors = lazyComponent(() => import("../views/postgres/PostgresVectors").then((module) => module.PostgresVectors));
const QdrantOverview = lazyComponent(() => import("../views/qdrant/QdrantOverview").then((module) => module.QdrantOverview));
const QdrantView = lazyComponent(() => import("../views/qdrant/QdrantView").then((module) => module.QdrantView));
const RedisClients = lazyComponent(() => import("../views/redis/RedisClients").then((module) => module.RedisClients));
const RedisKeys = lazyComponent(() => import("../views/redis/RedisKeys").then((module) => module.RedisKeys));
const RedisMemory = lazyComponent(() => import("../views/redis/RedisMemory").then((module) => module.RedisMemory));
const RedisOverview = lazyComponent(() => import("../views/redis/RedisOverview").then((module) => module.RedisOverview));
const RedisSlowlog = lazyComponent(() => import("../views/redis/RedisSlowlog").then((module) => module.RedisSlowlog));
const RedisVectors = lazyComponent(() => import("../views/redis/RedisVectors").then((module) => module.RedisVectors));
const SqliteIndexes = lazyComponent(() => import("../views/sqlite/SqliteIndexes").then((module) => module.SqliteIndexes));
const SqliteOverview = lazyComponent(() => import("../views/sqlite/SqliteOverview").then((module) => module.SqliteOverview));
const SqlitePragmas = lazyComponent(() => import("../views/sqlite/SqlitePragmas").then((module) => module.SqlitePragmas));
const SqliteTables = lazyComponent(() => import("../views/sqlite/SqliteTables").then((module) => module.SqliteTables));
const SqlServerOverview = lazyComponent(() => import("../views/sqlserver/SqlServerOverview").then((module) => module.SqlServerOverview));
const SqlServerView = lazyComponent(() => import("../views/sqlserver/SqlServerView").then((module) => module.SqlServerView));
const VectorIndex = lazyComponent(() => import("../views/vector/VectorIndex").then((module) => module.VectorIndex));
const VectorOverview = lazyComponent(() => import("../views/vector/VectorOverview").then((module) => module.VectorOverview));
const VectorRecall = lazyComponent(() => import("../views/vector/VectorRecall").then((module) => module.VectorRecall));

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
export function ViewRouter(props: ViewRouterProps) {
  return <Suspense fallback={<LoadingLine />}>{routedScreen(props)}</Suspense>;
}

function routedScreen({ config, session, view, client, onChooseView }: ViewRouterProps) {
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
      // A session of an engine this interface does not know (a newer back end).
      return <ErrorBox message={`This version has no screens for ${session.server.flavor}.`} />;
  }
}
