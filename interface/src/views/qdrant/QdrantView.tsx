import { GenericTableView } from "../../connection/GenericTableView";
import { useViewLoader } from "../../connection/useViewLoader";
import { ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod } from "../../connection/viewScreen";
import { TableReportScreen, type TableScreenProps } from "../TableReportScreen";
import { QdrantCollectionScreen } from "./QdrantCollectionScreen";
import { collectionsTable, readCollections } from "./qdrantModel";

function QdrantCollections({ client, connectionId }: TableScreenProps) {
  const load = useViewLoader(client, connectionId, "collections", {}, useViewPeriod(30));
  return (
    <ViewFrame load={load} header={{ title: "Collections" }}>
      {(report) => {
        const list = readCollections(report);
        return (
          <GenericTableView
            label="Collections"
            report={collectionsTable(list)}
            note={
              list.scoped
                ? "This connection is scoped to one collection."
                : "Collections visible to this API key. Select a collection in Vectors, Payload indexes or Points to inspect it."
            }
            client={client}
          />
        );
      }}
    </ViewFrame>
  );
}

function QdrantCluster(props: TableScreenProps) {
  return (
    <TableReportScreen
      {...props}
      view="cluster"
      title="Cluster status"
      note="Reported by this endpoint. A disabled cluster is normal for a standalone Qdrant server. Peers are not probed separately."
      period={useViewPeriod(30)}
    />
  );
}

/** Every Qdrant view besides the overview. */
export function QdrantView({ view, ...props }: TableScreenProps & { view: string }) {
  if (view === "cluster") return <QdrantCluster {...props} />;
  if (view === "collections") return <QdrantCollections {...props} />;
  return <QdrantCollectionScreen {...props} view={view} />;
}
