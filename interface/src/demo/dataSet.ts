// The captured answers of one demo connection (or of one engine, for
// connections saved in the demo): its server, its views and their reports.

import type { JsonValue, Series, ServerInfo, ViewDescriptor } from "../backend/types";

export type Payloads = Record<string, JsonValue>;

export interface DemoDataSet {
  server: ServerInfo;
  views: ViewDescriptor[];
  /** One report per view id. */
  payloads: Payloads;
  /** What the console answers to an accepted input. */
  console: JsonValue;
  /** The one input the SQL Server console replays. */
  console_input?: string;
  /** A captured metric series (SQL Server). */
  series?: Series;
  documents_by_collection?: Payloads;
  indexes_by_collection?: Payloads;
  vectors_by_collection?: Payloads;
  points_by_collection?: Payloads;
  mappings_by_index?: Payloads;
  documents_by_index?: Payloads;
  shards_by_index?: Payloads;
  /** Vector store: the recall report by collection. */
  recalls?: Payloads;
}
