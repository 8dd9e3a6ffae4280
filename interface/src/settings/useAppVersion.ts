import { useEffect, useState } from "react";
import type { HostServices } from "../backend/hostServices";

/** The running version, asked once; null in a browser, while it has not arrived, or when the host could not say. */
export function useAppVersion(host: Pick<HostServices, "appVersion">): string | null {
  const [version, setVersion] = useState<string | null>(null);
  const { appVersion } = host;
  useEffect(() => {
    if (appVersion === undefined) return;
    let current = true;
    appVersion().then(
      (answer) => {
        if (current) setVersion(answer);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [appVersion]);
  return version;
}
