// The screen of a view whose report is a table prepared by the server side:
// the standard frame with a title, the generic table view with its note, and
// room for what a screen adds around the table (paging, settings).

import type { ReactNode } from "react";
import type { JsonValue } from "../backend/types";
import { GenericTableView } from "../connection/GenericTableView";
import { readTableReport } from "../connection/genericTable";
import { objectOf, type JsonObject } from "../connection/reportFields";
import { useViewLoader, type ViewLoad } from "../connection/useViewLoader";
import { ViewFrame } from "../connection/ViewParts";
import type { ViewClient, ViewScreenProps } from "../connection/viewScreen";
import type { ExportClient } from "../console/ExportTools";

/** What the table screens need of the back end: views, series and the export of the rows shown. */
export type TableScreenClient = ViewClient & ExportClient;

export type TableScreenProps = Omit<ViewScreenProps, "client"> & { client: TableScreenClient };

export interface TableReportContentProps {
  load: ViewLoad;
  title: string;
  note: string | undefined;
  client: ExportClient;
  /** Remounts the table (and so resets its filter) when it changes. */
  tableKey?: string;
  /** Shown above the table, from the loaded report. */
  before?: (report: JsonObject) => ReactNode;
  /** Shown below the table, from the loaded report. */
  after?: (report: JsonObject) => ReactNode;
}

/** A loaded table report in the standard frame. */
export function TableReportContent({ load, title, note, client, tableKey, before, after }: TableReportContentProps) {
  return (
    <ViewFrame load={load} header={{ title }}>
      {(report: JsonValue) => {
        const object = objectOf(report);
        return (
          <>
            {before?.(object)}
            <GenericTableView key={tableKey} label={title} report={readTableReport(report)} {...(note === undefined ? {} : { note })} client={client} />
            {after?.(object)}
          </>
        );
      }}
    </ViewFrame>
  );
}

export interface TableReportScreenProps extends TableScreenProps {
  view: string;
  title: string;
  note: string | undefined;
  /** Reload period in milliseconds, or null for Refresh and the refresh request only. */
  period: number | null;
}

/** A view without parameters shown as the generic table view. */
export function TableReportScreen({ client, connectionId, view, title, note, period }: TableReportScreenProps) {
  const load = useViewLoader(client, connectionId, view, {}, period);
  return <TableReportContent load={load} title={title} note={note} client={client} />;
}
