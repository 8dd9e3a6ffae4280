import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { EventChart } from "./EventChart";
import { Gauge } from "./Gauge";
import { TimeChart } from "./TimeChart";
import { clockTime, formatRate } from "./geometry";

beforeEach(() => {
  // happy-dom lays nothing out; the charts measure a 400-pixel container.
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 400, height: 180, left: 0, top: 0, right: 400, bottom: 180, x: 0, y: 0, toJSON: () => ({}) });
});

const times = (count: number) => Array.from({ length: count }, (_, index) => 1_700_000_000 + index * 5);

describe("the time chart", () => {
  it("shows the empty box before any sample", () => {
    render(<TimeChart times={times(180)} series={[{ name: "a", label: "Commits /s", values: times(180).map(() => null) }]} kind="bars" format={formatRate} />);
    expect(screen.getByRole("img", { name: "Commits /s" }).textContent).toBe("Collecting… the first points appear within a few seconds.");
  });

  it("merges 720 samples into 66 bars on 400 pixels and accents the last one", () => {
    const values = times(720).map((_, index) => index % 7);
    const { container } = render(<TimeChart times={times(720)} series={[{ name: "a", label: "Commits /s", values }]} kind="bars" format={formatRate} />);
    const bars = container.querySelectorAll("rect.chart-bar");
    expect(bars).toHaveLength(66);
    expect(container.querySelectorAll("rect.chart-bar.accent")).toHaveLength(1);
    expect(bars[65]?.getAttribute("class")).toBe("chart-bar accent");
    expect(screen.getByText("60 min ago")).toBeTruthy();
    expect(container.querySelector(".chart-legend-time")?.textContent).toBe(clockTime(1_700_000_000 + 719 * 5));
  });

  it("draws a single sample as one point at the right edge without a start label", () => {
    const { container } = render(<TimeChart times={[1_700_000_000]} series={[{ name: "a", label: "Round trip", values: [2] }]} kind="lines" format={(value) => `${value.toFixed(1)} ms`} />);
    expect(container.querySelector("circle")?.getAttribute("cx")).toBe("356");
    expect(screen.queryByText(/min ago/)).toBeNull();
    expect(screen.getByText("now")).toBeTruthy();
    expect(screen.getByText("2.0 ms", { selector: "strong" })).toBeTruthy();
  });

  it("selects the bucket under the pointer, shows its values and a crosshair, and forgets it on leaving", () => {
    const { container } = render(
      <TimeChart
        times={times(3)}
        series={[
          { name: "a", label: "Active", values: [1, 2, 3], colour: "var(--accent)" },
          { name: "b", label: "Idle", values: [null, 5, 6] },
        ]}
        kind="stacked"
        format={String}
      />,
    );
    const chart = screen.getByRole("img", { name: "Active, Idle" });
    fireEvent.pointerMove(chart, { clientX: 0 });
    expect(container.querySelector(".chart-crosshair")?.getAttribute("x1")).toBe("0");
    expect([...container.querySelectorAll(".chart-legend-entry strong")].map((each) => each.textContent)).toEqual(["1", "—"]);
    expect(container.querySelectorAll(".chart-swatch")).toHaveLength(2);
    fireEvent.pointerLeave(chart);
    expect(container.querySelector(".chart-crosshair")).toBeNull();
    expect([...container.querySelectorAll(".chart-legend-entry strong")].map((each) => each.textContent)).toEqual(["3", "6"]);
  });
});

describe("gauge and event chart", () => {
  it("names the gauge by its caption and lists its parts", () => {
    render(
      <Gauge
        maximum={10}
        parts={[
          { label: "Active", value: 8, colour: "red" },
          { label: "Idle", value: 1200, colour: "gray" },
        ]}
        centre="x"
        caption="1,208 of 10 in use"
      />,
    );
    expect(screen.getByRole("img", { name: "1,208 of 10 in use" }).textContent).toContain("Idle 1,200");
  });

  it("says nothing was logged, then labels an axis that starts 5 hours back", () => {
    const { rerender } = render(<EventChart events={[]} format={String} now={100_000} />);
    expect(screen.getByText("Nothing logged yet")).toBeTruthy();
    rerender(<EventChart events={[{ id: "1", time: 100_000 - 18000, value: 12, label: "SLOWLOG GET" }]} format={(value) => `${value} ms`} now={100_000} />);
    expect(screen.getByText("5 h ago")).toBeTruthy();
    expect(screen.getByText("Hover a point for the command")).toBeTruthy();
    const stem = screen.getByRole("img", { name: "Events over time" }).querySelector(".chart-event");
    fireEvent.pointerEnter(stem as Element);
    expect(screen.getByText("SLOWLOG GET · 12 ms · 5 h ago")).toBeTruthy();
  });
});
