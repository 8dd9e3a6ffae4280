import { useState } from "react";
import type { ExportClient } from "../../console/ExportTools";
import { GenericTableView } from "../../connection/GenericTableView";
import { readTableReport } from "../../connection/genericTable";
import { useViewLoader } from "../../connection/useViewLoader";
import { FilterBox, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewClient, type ViewScreenProps } from "../../connection/viewScreen";
import { clickhouseFootnote, viewFloor, viewText } from "./clickhouseModel";

export interface ClickHouseViewProps extends Omit<ViewScreenProps, "client"> {
  client: ViewClient & ExportClient;
  view: string;
}

/** A ClickHouse view other than the overview: the server's table with where its numbers come from. */
export function ClickHouseView({ client, connectionId, view }: ClickHouseViewProps) {
  const period = useViewPeriod(viewFloor(view));
  const load = useViewLoader(client, connectionId, view, {}, period);
  const [filter, setFilter] = useState("");
  return (
    <ViewFrame load={load} header={{ title: viewText(view).title, tools: <FilterBox value={filter} onChange={setFilter} placeholder="Filter this view" /> }}>
      {(value) => {
        const report = readTableReport(value);
        // The footnote says itself when the list was cut, and this screen shows no warning lines.
        return (
          <GenericTableView
            label={viewText(view).title}
            client={client}
            filter={filter}
            report={{ ...report, truncated: false, warnings: [] }}
            note={clickhouseFootnote(view, report.truncated)}
          />
        );
      }}
    </ViewFrame>
  );
}
