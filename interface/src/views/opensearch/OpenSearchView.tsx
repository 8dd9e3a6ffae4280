import { useViewPeriod } from "../../connection/viewScreen";
import { TableReportScreen, type TableScreenProps } from "../TableReportScreen";
import { OpenSearchAccess } from "./OpenSearchAccess";
import { OpenSearchIndexScreen } from "./OpenSearchIndexScreen";
import { indexScope, isIndexView, viewText } from "./opensearchModel";

function OpenSearchTable({ view, ...props }: TableScreenProps & { view: string }) {
  const period = useViewPeriod(30);
  const text = viewText(view);
  return <TableReportScreen {...props} view={view} title={text.title} note={text.note} period={period} />;
}

/** Every OpenSearch view besides the overview; `database` is the connection's index scope. */
export function OpenSearchView({ view, database, ...props }: TableScreenProps & { view: string; database: string | null | undefined }) {
  if (view === "access") return <OpenSearchAccess {...props} />;
  if (isIndexView(view)) return <OpenSearchIndexScreen {...props} view={view} scope={indexScope(database)} />;
  return <OpenSearchTable {...props} view={view} />;
}
