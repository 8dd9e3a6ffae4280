import { ErrorBox } from "../../connection/ViewParts";
import { MongoCollections } from "./MongoCollections";
import { MongoCollectionDocuments, MongoOperations, type MongoDocumentProps } from "./MongoDocuments";

/** A MongoDB view other than the overview. */
export function MongoView(props: MongoDocumentProps & { view: string }) {
  switch (props.view) {
    case "collections":
      return <MongoCollections {...props} />;
    case "documents":
      return <MongoCollectionDocuments {...props} view="documents" />;
    case "indexes":
      return <MongoCollectionDocuments {...props} view="indexes" />;
    case "operations":
      return <MongoOperations {...props} />;
    default:
      return <ErrorBox message="This MongoDB view is unavailable." />;
  }
}
