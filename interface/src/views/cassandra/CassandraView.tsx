import { useViewPeriod } from "../../connection/viewScreen";
import { TableReportScreen, type TableScreenProps } from "../TableReportScreen";
import { tableViewText } from "./cassandraModel";

/** Every Cassandra view besides the overview: its table report. */
export function CassandraView({ view, ...props }: TableScreenProps & { view: string }) {
  const period = useViewPeriod(30);
  const text = tableViewText(view);
  return <TableReportScreen {...props} view={view} title={text.title} note={text.note} period={period} />;
}
