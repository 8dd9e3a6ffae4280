import type { BackendClient } from "../backend/BackendClient";
import { useSeries } from "../dashboard/useSeries";
import { DEFAULT_WINDOW, seriesWindow, windowValues } from "./geometry";
import { TimeChart } from "./TimeChart";

export interface RoundTripPanelProps {
  client: Pick<BackendClient, "loadSeries">;
  connectionId: string;
  /** The plain refresh period, or null with manual refresh. */
  periodMilliseconds: number | null;
}

const formatLatency = (value: number) => `${value.toFixed(1)} ms`;

/** The connection's probe round trip over the last 15 minutes. */
export function RoundTripPanel({ client, connectionId, periodMilliseconds }: RoundTripPanelProps) {
  const series = useSeries(client, connectionId, periodMilliseconds);
  const window = seriesWindow(series, DEFAULT_WINDOW);
  return (
    <section className="panel">
      <header className="panel-header">
        <h2>Connection round trip</h2>
        <span className="note">milliseconds · last 15 minutes</span>
      </header>
      <TimeChart
        times={window.times}
        series={[{ name: "latency", label: "Round trip", values: windowValues(window, "probe.latency_ms") }]}
        kind="lines"
        format={formatLatency}
      />
    </section>
  );
}
