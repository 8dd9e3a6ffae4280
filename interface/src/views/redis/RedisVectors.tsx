import type { ReactNode } from "react";
import { FindingsList } from "../../connection/FindingsList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { insightsOf, objectOf } from "../../connection/reportFields";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { Panel, Pill, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatNumber, formatPercent } from "../../format/format";
import type { JsonValue } from "../../backend/types";
import { splitUnit } from "../viewFormat";
import { DISTANCES, QUANTIZATIONS, labelOf, readVectors, shownParameters, vectorFigures, type SearchIndex } from "./redisModel";

const INDEX_COLUMNS = ["Index", "Vector field", "Distance", "Parameters", "Documents", "Memory"];
const SET_COLUMNS = ["Key", "Elements", "Dimensions", "Quantization", "M", "Memory"];

function FieldCells({ index }: { index: SearchIndex }) {
  if (index.vector_fields.length === 0) {
    return (
      <td colSpan={3} className="muted">
        no vector fields
      </td>
    );
  }
  const each = (render: (field: SearchIndex["vector_fields"][number]) => ReactNode) =>
    index.vector_fields.map((field) => <div key={field.name}>{render(field)}</div>);
  return (
    <>
      <td>
        {each((field) => (
          <>
            <span className="mono">{field.name}</span> <Pill>{field.algorithm}</Pill>{" "}
            <span className="cell-sub">{`${field.data_type}${field.dimensions === null ? "" : ` × ${field.dimensions}`}`}</span>
          </>
        ))}
      </td>
      <td>{each((field) => labelOf(DISTANCES, field.distance))}</td>
      <td>{each((field) => shownParameters(field) ?? MISSING)}</td>
    </>
  );
}

function IndexDetail({ index }: { index: SearchIndex }) {
  return (
    <>
      <FactsRow
        facts={[
          { label: "Other fields", value: index.other_fields.length === 0 ? MISSING : index.other_fields.join(", ") },
          { label: "Searches", value: formatNumber(index.uses) },
          ...index.vector_fields.map((field) => ({
            label: `${field.name}: all parameters`,
            value: field.parameters.length === 0 ? MISSING : field.parameters.map(([name, value]) => `${name} ${value}`).join(" · "),
          })),
        ]}
      />
      {index.last_error !== null && (
        <div className="warning-text">
          <div>{`Last indexing error: ${index.last_error}`}</div>
          {index.last_error_key !== null && <div className="cell-sub">{`key ${index.last_error_key}`}</div>}
        </div>
      )}
    </>
  );
}

function VectorsContent({ value }: { value: JsonValue }) {
  const report = readVectors(value);
  const insights = insightsOf(objectOf(value));
  const figures = vectorFigures(report);
  const memory = figures.reported ? splitUnit(formatBytes(figures.bytes)) : { value: MISSING };
  const sets = report.vector_sets;
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Vector indexes"
          value={formatNumber(figures.vectorIndexes)}
          sub={`${formatNumber(figures.fields)} vector ${figures.fields === 1 ? "field" : "fields"} · ${formatNumber(report.indexes.length)} search indexes`}
        />
        <KpiCard
          label="Indexed documents"
          value={formatNumber(figures.documents)}
          tone={figures.failures > 0 ? "warning" : undefined}
          sub={figures.failures > 0 ? `${formatNumber(figures.failures)} keys failed to index` : "no indexing failures"}
        />
        <KpiCard
          label="Vector memory"
          value={memory.value}
          unit={memory.unit}
          sub={
            figures.reported && report.used_memory !== null && report.used_memory > 0
              ? `${formatPercent(figures.bytes / report.used_memory)} of used memory`
              : "the server does not report it"
          }
        />
        <KpiCard
          label="Vector sets"
          value={sets === null ? MISSING : formatNumber(sets.length)}
          sub={sets === null ? "this server has no vector sets" : `${formatNumber(figures.elements)} elements${report.vector_sets_partial ? " · keyspace partly scanned" : ""}`}
        />
      </KpiRow>
      {insights.length > 0 && (
        <Panel title="Findings " count={insights.length}>
          <FindingsList insights={insights} />
        </Panel>
      )}
      <Panel title="Search indexes" note="click an index for its fields">
        <DataTable
          columns={INDEX_COLUMNS}
          rows={report.indexes}
          label="Search indexes"
          rowKey={(index) => index.name}
          rowName={(index) => index.name}
          empty="No search indexes. FT.CREATE with a VECTOR field makes one."
          rowClass={(index) => (index.failures > 0 ? "blocker" : undefined)}
          cells={(index) => (
            <>
              <td>
                <div className="mono">{index.name}</div>
                <div className="cell-sub">{`${index.key_type} · ${index.prefixes.length === 0 ? "all keys" : index.prefixes.join(", ")}`}</div>
              </td>
              <FieldCells index={index} />
              <td className="number">
                <div>{formatNumber(index.documents)}</div>
                {index.indexing && <div className="cell-sub">{`indexing ${formatPercent(index.percent_indexed, 0)}`}</div>}
                {index.failures > 0 && <div className="cell-sub warning-text">{`${formatNumber(index.failures)} failed`}</div>}
              </td>
              <td className="number">
                <div>{formatBytes(index.vector_bytes)}</div>
                {index.total_bytes !== null && <div className="cell-sub">{`${formatBytes(index.total_bytes)} with text`}</div>}
              </td>
            </>
          )}
          detail={(index) => <IndexDetail index={index} />}
        />
      </Panel>
      {sets !== null && (
        <Panel title="Vector sets" note={report.vector_sets_partial ? "the first part of the keyspace" : "VADD, VSIM and friends"}>
          <DataTable
            columns={SET_COLUMNS}
            rows={sets}
            label="Vector sets"
            rowKey={(set, index) => `${index}:${set.key}`}
            empty="No vector sets in this database."
            cells={(set) => (
              <>
                <td className="mono wrap-anywhere">{set.key}</td>
                <td className="number">{formatNumber(set.elements)}</td>
                <td className="number">{formatNumber(set.dimensions)}</td>
                <td>{set.quantization === null ? MISSING : labelOf(QUANTIZATIONS, set.quantization)}</td>
                <td className="number">{formatNumber(set.m)}</td>
                <td className="number">{formatBytes(set.bytes)}</td>
              </>
            )}
          />
        </Panel>
      )}
    </>
  );
}

/** Search indexes with vector fields, and vector sets. */
export function RedisVectors({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(15);
  const load = useViewLoader(client, connectionId, "vectors", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Vectors" }}>
      {(report) => <VectorsContent value={report} />}
    </ViewFrame>
  );
}
