// The series poller: the metric history of one open session, polled at a
// period of at least 5 seconds while the page is shown, and on refresh requests.

import { useEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import type { Series } from "../backend/types";
import { pageIsVisible, useRefreshRequest } from "../frame/refresh";

const MIN_POLL_MILLISECONDS = 5000;

export function useSeries(
  client: Pick<BackendClient, "loadSeries">,
  id: string | null,
  periodMilliseconds: number | null,
): Series | undefined {
  // The answer is kept with the request it answers, so a change of connection
  // or period forgets the last series without a second render.
  const request = `${id ?? ""}|${periodMilliseconds ?? ""}`;
  const [answer, setAnswer] = useState<{ request: string; series: Series } | null>(null);
  const poll = useRef<() => void>(() => undefined);

  useEffect(() => {
    if (id === null) {
      poll.current = () => undefined;
      return;
    }
    let current = true;
    let running = false;
    const run = () => {
      if (running) return;
      running = true;
      client.loadSeries(id).then(
        (series) => {
          running = false;
          if (current) setAnswer({ request, series });
        },
        // A failed poll keeps the last series; the next one tries again.
        () => {
          running = false;
        },
      );
    };
    poll.current = run;
    run();
    const timer =
      periodMilliseconds === null
        ? undefined
        : window.setInterval(() => {
            if (pageIsVisible()) run();
          }, Math.max(MIN_POLL_MILLISECONDS, periodMilliseconds));
    return () => {
      current = false;
      window.clearInterval(timer);
    };
  }, [client, id, periodMilliseconds, request]);

  useRefreshRequest(() => {
    poll.current();
  });
  return answer?.request === request ? answer.series : undefined;
}
