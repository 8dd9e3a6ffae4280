import { useViewPeriod } from "../../connection/viewScreen";
import { TableReportScreen, type TableScreenProps } from "../TableReportScreen";
import { SqlServerAccess } from "./SqlServerAccess";
import { tableViewFloor, tableViewText } from "./sqlserverModel";

function SqlServerTable({ view, ...props }: TableScreenProps & { view: string }) {
  const floor = tableViewFloor(view);
  const timed = useViewPeriod(floor ?? 0);
  const text = tableViewText(view);
  return <TableReportScreen {...props} view={view} title={text.title} note={text.note} period={floor === null ? null : timed} />;
}

/** Every SQL Server view besides the overview: the access screen, or the view's table. */
export function SqlServerView({ view, ...props }: TableScreenProps & { view: string }) {
  return view === "access" ? <SqlServerAccess {...props} /> : <SqlServerTable {...props} view={view} />;
}
