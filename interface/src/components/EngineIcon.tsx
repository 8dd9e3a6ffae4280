import type { ReactNode } from "react";
import {
  siApachecassandra,
  siClickhouse,
  siMongodb,
  siMysql,
  siOpensearch,
  siPostgresql,
  siQdrant,
  siRedis,
  siSqlite,
} from "simple-icons";
import type { EngineKind } from "../backend/types";
import { splitSubpaths } from "../model/svgPath";
import { ProductMark } from "./ProductMark";

interface Mark {
  name: string;
  glyph: ReactNode;
  /** A mark in a dark colour, which needs a light tile in the dark theme. */
  lightTile?: boolean;
}

// The databases' own published marks (simple-icons, 24-unit view box) in the
// colours each maker uses for them.
const published = (path: string, colour: string): ReactNode => <path d={path} fill={colour} />;

// Where no published mark is packaged, a small mark of our own, drawn with
// strokes in the 24-unit box.
const drawn = (colour: string, children: ReactNode): ReactNode => (
  <g fill="none" stroke={colour} strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round">
    {children}
  </g>
);

// The PostgreSQL elephant in its own colours: the published path is its line
// drawing (the outline with the body's areas cut out); the areas are painted
// blue inside the outline, with black edges and white eyes. Scaled a little so
// the outline's stroke stays inside the box. Drawn when first shown: splitting
// the path is the longest piece of work in this module, and the first screen
// often shows no PostgreSQL connection.
let postgresMark: ReactNode;
const postgres = (): ReactNode => (postgresMark ??= drawPostgres());

function drawPostgres(): ReactNode {
  const [outline = "", ...inner] = splitSubpaths(siPostgresql.path);
  const areas = inner.slice(0, 7).join("");
  const eyes = inner.slice(7).join("");
  return (
    <g transform="translate(0.6 0.6) scale(0.95)">
      <path d={outline} fill="#fff" stroke="#000" strokeWidth={1} strokeLinejoin="round" />
      <path d={areas} fill="#336791" stroke="#000" strokeWidth={0.45} />
      <path d={eyes} fill="#fff" />
    </g>
  );
}

const SQL_SERVER = drawn(
  "currentColor",
  <>
    <ellipse cx={12} cy={5.5} rx={7} ry={2.5} />
    <path d="M5 5.5v13c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5v-13" />
    <path d="M5 12c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5" />
  </>,
);

const VALKEY = drawn(
  "#6983ff",
  <>
    <path d="M12 2.5l8.5 4.75v9.5L12 21.5l-8.5-4.75v-9.5z" />
    <path d="M8.2 9l3.8 7 3.8-7" />
  </>,
);

const DRAGONFLY = drawn(
  "currentColor",
  <>
    <path d="M12 6.5v15" />
    <circle cx={12} cy={4.5} r={1.6} />
    <path d="M12 8.5C9 6.5 4.5 6 3 7.5s2.5 3 9 2.5M12 8.5c3-2 7.5-2.5 9-1s-2.5 3-9 2.5" />
    <path d="M12 11.5c-2.5-.5-6.5 0-7 1.5s3 2 7-.5M12 11.5c2.5-.5 6.5 0 7 1.5s-3 2-7-.5" />
  </>,
);

function markOf(engine: EngineKind, flavor: string | undefined): Mark {
  switch (engine) {
    case "postgres":
      return { name: "PostgreSQL", glyph: postgres(), lightTile: true };
    case "mysql":
      return { name: "MySQL", glyph: published(siMysql.path, "#00758f"), lightTile: true };
    case "sqlserver":
      return { name: "Microsoft SQL Server", glyph: SQL_SERVER };
    case "mongodb":
      return { name: "MongoDB", glyph: published(siMongodb.path, "#47a248") };
    case "clickhouse":
      return { name: "ClickHouse", glyph: published(siClickhouse.path, "#ffcc01") };
    case "cassandra":
      return { name: "Cassandra", glyph: published(siApachecassandra.path, "#1287B1") };
    case "qdrant":
      return { name: "Qdrant", glyph: published(siQdrant.path, "#DC244C") };
    case "opensearch":
      return { name: "OpenSearch", glyph: published(siOpensearch.path, "#59bac5") };
    case "vector":
      return { name: "Tavolk Vector", glyph: null };
    case "sqlite":
      return { name: "SQLite", glyph: published(siSqlite.path, "#0f80cc") };
    case "redis":
      if (flavor === "Valkey") return { name: "Valkey", glyph: VALKEY };
      if (flavor === "Dragonfly") return { name: "Dragonfly", glyph: DRAGONFLY };
      return { name: "Redis", glyph: published(siRedis.path, "#C6302B") };
  }
}

/** The engine's display name as icons and lists name it; Redis by its flavour. */
export function engineDisplayName(engine: EngineKind, flavor?: string): string {
  return markOf(engine, flavor).name;
}

export interface EngineIconProps {
  engine: EngineKind;
  /** The server flavour of the session or of the last connect, which picks the Redis-family mark. */
  flavor?: string | undefined;
  small?: boolean;
  /** Beside the engine's written name: the mark adds nothing to read, so it is hidden from assistive technology. */
  decorative?: boolean;
}

/** A square tile with the engine's mark, titled with its display name. */
export function EngineIcon({ engine, flavor, small = false, decorative = false }: EngineIconProps) {
  const { name, glyph, lightTile = false } = markOf(engine, flavor);
  const glyphSize = small ? 14 : 20;
  const className = ["engine-icon", small ? "small" : "", lightTile ? "light-tile" : ""].filter(Boolean).join(" ");
  return (
    <span className={className} {...(decorative ? { "aria-hidden": true } : { role: "img", title: name, "aria-label": name })}>
      {engine === "vector" ? (
        <span className="engine-icon-product">
          <ProductMark size={small ? 16 : glyphSize} />
        </span>
      ) : (
        <svg width={glyphSize} height={glyphSize} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
          {glyph}
        </svg>
      )}
    </span>
  );
}
