// The view loader every report screen uses: one load_view request in flight
// per view, late answers dropped, a timer while the page is shown, and an
// immediate reload on every refresh request.

import { useCallback, useEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import type { JsonValue } from "../backend/types";
import { pageIsVisible, useRefreshRequest } from "../frame/refresh";

export interface ViewLoad {
  /** The last report received for the current request. */
  report: JsonValue | undefined;
  /** The failure text of the latest load, while it stands. */
  error: string | undefined;
  loading: boolean;
  /** When the last successful load ended (milliseconds since the epoch). */
  updatedAt: number | undefined;
  reload: () => void;
}

interface Answer {
  request: string;
  report?: JsonValue;
  error?: string;
  updatedAt?: number;
}

export function useViewLoader(
  client: Pick<BackendClient, "loadView">,
  connectionId: string,
  view: string,
  params: JsonValue | undefined,
  periodMilliseconds: number | null,
): ViewLoad {
  const paramsText = JSON.stringify(params ?? {});
  // Connection, view and parameters together make the request; a change of
  // any of them forgets what was shown and loads at once.
  const request = JSON.stringify([connectionId, view, paramsText]);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [loading, setLoading] = useState(false);
  const load = useRef<() => void>(() => undefined);

  useEffect(() => {
    const sentParams = JSON.parse(paramsText) as JsonValue;
    let current = true;
    let running = false;
    let sequence = 0;
    const run = () => {
      // Single flight: a slow server never piles requests up.
      if (running) return;
      running = true;
      sequence += 1;
      const mine = sequence;
      setLoading(true);
      const applies = () => current && mine === sequence;
      client.loadView(connectionId, view, sentParams).then(
        (report) => {
          if (applies()) setAnswer({ request, report, updatedAt: Date.now() });
        },
        (failure: unknown) => {
          // A failed reload keeps the report on screen.
          if (applies()) setAnswer((last) => ({ ...(last?.request === request ? last : {}), request, error: errorMessage(failure) }));
        },
      ).finally(() => {
        running = false;
        if (applies()) setLoading(false);
      });
    };
    load.current = run;
    run();
    const timer =
      periodMilliseconds === null
        ? undefined
        : window.setInterval(() => {
            if (pageIsVisible()) run();
          }, periodMilliseconds);
    return () => {
      current = false;
      window.clearInterval(timer);
      load.current = () => undefined;
      setLoading(false);
    };
  }, [client, connectionId, view, paramsText, periodMilliseconds, request]);

  const reload = useCallback(() => {
    load.current();
  }, []);
  useRefreshRequest(reload);

  const mine = answer?.request === request ? answer : undefined;
  return { report: mine?.report, error: mine?.error, loading, updatedAt: mine?.updatedAt, reload };
}

/** The reload period of a view with this floor: max(refresh setting, floor) seconds, none when refresh is off. */
export function viewPeriod(refreshSeconds: number, floorSeconds = 0): number | null {
  return refreshSeconds > 0 ? Math.max(refreshSeconds, floorSeconds) * 1000 : null;
}
