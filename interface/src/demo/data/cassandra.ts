// The distributed ledger: a three-node Cassandra cluster holding the payment journal.

import type { DemoDataSet } from "../dataSet";
import { tableReport } from "./tables";

export const cassandra: DemoDataSet = {
  server: { engine: "cassandra", flavor: "Cassandra", version: "5.0.2" },
  views: [
    { id: "overview", title: "Overview" },
    { id: "topology", title: "Topology" },
    { id: "keyspaces", title: "Keyspaces" },
    { id: "tables", title: "Tables" },
    { id: "columns", title: "Columns" },
    { id: "indexes", title: "Indexes" },
    { id: "estimates", title: "Estimates" },
    { id: "compactions", title: "Compactions" },
    { id: "console", title: "CQL console" },
  ],
  payloads: {
    overview: {
      node: {
        cluster_name: "ledger-eu",
        release_version: "5.0.2",
        cql_version: "3.4.7",
        data_center: "eu-central",
        rack: "rack1",
        host_id: "4f1c9a2e-6b1d-4c1e-9e0a-2d7f3b8c1a01",
        partitioner: "org.apache.cassandra.dht.Murmur3Partitioner",
        schema_version: "e84b2c1d-0f3a-3b4c-8d9e-7a6b5c4d3e21",
      },
      keyspace: "ledger_ops",
      keyspaces: 9,
      tables: 14,
      catalog_partial: false,
      topology_entries: 3,
      topology_partial: false,
      latency_ms: 2.375,
      warnings: [],
      insights: [],
    },
    topology: tableReport(
      ["address", "host_id", "data_center", "rack", "release_version", "schema_version"],
      [
        ["Connected node", "4f1c9a2e-6b1d-4c1e-9e0a-2d7f3b8c1a01", "eu-central", "rack1", "5.0.2", "e84b2c1d-0f3a-3b4c-8d9e-7a6b5c4d3e21"],
        ["'10.40.2.11'", "7a3e5b10-2c4d-4e6f-8a1b-3c5d7e9f1a02", "eu-central", "rack2", "5.0.2", "e84b2c1d-0f3a-3b4c-8d9e-7a6b5c4d3e21"],
        ["'10.40.3.11'", "9c5f7d32-4e6f-4a8b-9c2d-5e7f9a1b3c03", "eu-central", "rack3", "5.0.2", "e84b2c1d-0f3a-3b4c-8d9e-7a6b5c4d3e21"],
      ],
      { warnings: [] },
    ),
    keyspaces: tableReport(
      ["keyspace_name", "durable_writes", "replication"],
      [
        ["ledger_ops", "true", "{'class':'org.apache.cassandra.locator.NetworkTopologyStrategy','eu-central':'3'}"],
        ["ledger_archive", "true", "{'class':'org.apache.cassandra.locator.NetworkTopologyStrategy','eu-central':'2'}"],
        ["ledger_reporting", "true", "{'class':'org.apache.cassandra.locator.NetworkTopologyStrategy','eu-central':'2'}"],
        ["payment_holds", "true", "{'class':'org.apache.cassandra.locator.NetworkTopologyStrategy','eu-central':'3'}"],
        ["system", "true", "{'class':'org.apache.cassandra.locator.LocalStrategy'}"],
        ["system_auth", "true", "{'class':'org.apache.cassandra.locator.NetworkTopologyStrategy','eu-central':'3'}"],
        ["system_distributed", "true", "{'class':'org.apache.cassandra.locator.SimpleStrategy','replication_factor':'3'}"],
        ["system_schema", "true", "{'class':'org.apache.cassandra.locator.LocalStrategy'}"],
        ["system_traces", "true", "{'class':'org.apache.cassandra.locator.SimpleStrategy','replication_factor':'2'}"],
      ],
    ),
    tables: tableReport(
      ["keyspace_name", "table_name", "id", "comment", "compaction", "compression"],
      [
        ["ledger_ops", "journal_by_account", "5b6a1c20-8f3e-11ef-9d2a-3f1c5e7a9b01", "postings per account, newest first", "{'class':'org.apache.cassandra.db.compaction.TimeWindowCompactionStrategy','compaction_window_size':'1','compaction_window_unit':'DAYS'}", "{'chunk_length_in_kb':'16','class':'org.apache.cassandra.io.compress.LZ4Compressor'}"],
        ["ledger_ops", "balances", "6c7b2d31-8f3e-11ef-9d2a-3f1c5e7a9b02", "", "{'class':'org.apache.cassandra.db.compaction.LeveledCompactionStrategy','sstable_size_in_mb':'160'}", "{'chunk_length_in_kb':'16','class':'org.apache.cassandra.io.compress.LZ4Compressor'}"],
        ["ledger_ops", "transfers_by_day", "7d8c3e42-8f3e-11ef-9d2a-3f1c5e7a9b03", "", "{'class':'org.apache.cassandra.db.compaction.TimeWindowCompactionStrategy','compaction_window_size':'1','compaction_window_unit':'DAYS'}", "{'chunk_length_in_kb':'16','class':'org.apache.cassandra.io.compress.LZ4Compressor'}"],
        ["ledger_ops", "idempotency_keys", "8e9d4f53-8f3e-11ef-9d2a-3f1c5e7a9b04", "expires after two days", "{'class':'org.apache.cassandra.db.compaction.SizeTieredCompactionStrategy','max_threshold':'32','min_threshold':'4'}", "{'chunk_length_in_kb':'16','class':'org.apache.cassandra.io.compress.LZ4Compressor'}"],
      ],
    ),
    columns: tableReport(
      ["keyspace_name", "table_name", "column_name", "kind", "position", "type", "clustering_order"],
      [
        ["ledger_ops", "journal_by_account", "account_id", "partition_key", "0", "uuid", "none"],
        ["ledger_ops", "journal_by_account", "booked_at", "clustering", "0", "timestamp", "desc"],
        ["ledger_ops", "journal_by_account", "amount_minor", "regular", "-1", "bigint", "none"],
        ["ledger_ops", "journal_by_account", "currency", "regular", "-1", "text", "none"],
        ["ledger_ops", "balances", "account_id", "partition_key", "0", "uuid", "none"],
        ["ledger_ops", "balances", "available_minor", "regular", "-1", "bigint", "none"],
      ],
    ),
    indexes: tableReport(
      ["keyspace_name", "table_name", "index_name", "kind", "options"],
      [["ledger_ops", "transfers_by_day", "transfers_by_status", "COMPOSITES", "{'target':'status'}"]],
    ),
    estimates: tableReport(
      ["keyspace_name", "table_name", "range_start", "range_end", "mean_partition_size", "partitions_count"],
      [
        ["ledger_ops", "journal_by_account", "-9223372036854775808", "-3074457345618258603", "48211", "120433"],
        ["ledger_ops", "journal_by_account", "-3074457345618258603", "3074457345618258602", "47930", "119870"],
        ["ledger_ops", "balances", "-9223372036854775808", "9223372036854775807", "212", "361022"],
      ],
    ),
    compactions: tableReport(
      ["id", "keyspace_name", "columnfamily_name", "compacted_at", "bytes_in", "bytes_out", "rows_merged"],
      [
        ["1f2e3d4c-bc11-11ef-8a5b-0d1e2f3a4b01", "ledger_ops", "journal_by_account", "'2026-12-17 03:12:44.118+0000'", "734003200", "702545920", "{1:1204331,2:18220}"],
        ["2a3b4c5d-bc0f-11ef-8a5b-0d1e2f3a4b02", "ledger_ops", "balances", "'2026-12-17 02:58:10.407+0000'", "52428800", "31457280", "{1:212004,2:149018}"],
      ],
    ),
  },
  console: {
    statements: [
      {
        columns: ["account_id", "booked_at", "amount_minor", "currency"],
        rows: [
          ["0b6f2c1e-8d3a-4f5b-9e1c-2a7d4b6c8e01", "'2026-12-17 09:41:07.000+0000'", "125000", "EUR"],
          ["0b6f2c1e-8d3a-4f5b-9e1c-2a7d4b6c8e01", "'2026-12-17 09:12:55.000+0000'", "-4300", "EUR"],
          ["0b6f2c1e-8d3a-4f5b-9e1c-2a7d4b6c8e01", "'2026-12-16 17:03:21.000+0000'", "89900", "EUR"],
        ],
        row_count: 3,
        truncated: false,
      },
    ],
    error: null,
    read_only: true,
    duration_ms: 4.1,
  },
};
