// The dashboard's overview loader: one "overview" view per connected server,
// loaded together in cycles, on a timer while the page is shown, and on every
// refresh request.

import { useCallback, useEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import { pageIsVisible, useRefreshRequest } from "../frame/refresh";
import type { OverviewEntry } from "../model/dashboard";

export function useOverviews(
  client: Pick<BackendClient, "loadView">,
  connectedIds: readonly string[],
  refreshSeconds: number,
): { overviews: Readonly<Record<string, OverviewEntry>>; loading: boolean; reload: () => void } {
  const [overviews, setOverviews] = useState<Record<string, OverviewEntry>>({});
  const [loading, setLoading] = useState(false);
  const cycle = useRef<() => void>(() => undefined);
  const idsKey = [...connectedIds].sort().join("\n");

  useEffect(() => {
    const ids = idsKey === "" ? [] : idsKey.split("\n");
    // Answers of a cycle started before the set or the interval changed are dropped.
    let current = true;
    let running = false;
    const run = () => {
      if (running || ids.length === 0) return;
      running = true;
      setLoading(true);
      const loads = ids.map((id) =>
        client.loadView(id, "overview").then(
          (overview) => {
            if (current) setOverviews((cache) => ({ ...cache, [id]: { overview } }));
          },
          (failure: unknown) => {
            if (current) setOverviews((cache) => ({ ...cache, [id]: { ...cache[id], error: errorMessage(failure) } }));
          },
        ),
      );
      void Promise.all(loads).then(() => {
        running = false;
        if (current) setLoading(false);
      });
    };
    cycle.current = run;
    run();
    const timer =
      refreshSeconds > 0
        ? window.setInterval(() => {
            if (pageIsVisible()) run();
          }, refreshSeconds * 1000)
        : undefined;
    return () => {
      current = false;
      window.clearInterval(timer);
      setLoading(false);
    };
  }, [client, idsKey, refreshSeconds]);

  const reload = useCallback(() => {
    cycle.current();
  }, []);
  useRefreshRequest(reload);
  return { overviews, loading, reload };
}
