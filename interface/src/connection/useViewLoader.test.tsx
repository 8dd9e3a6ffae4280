import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { BackendClient } from "../backend/BackendClient";
import { rejectAsCommand } from "../backend/errors";
import type { JsonValue } from "../backend/types";
import { dispatchRefresh } from "../frame/refresh";
import { deferred } from "../testing/renderView";
import { useViewLoader, viewPeriod } from "./useViewLoader";

type LoadView = BackendClient["loadView"];

// The app's client is one object for the life of the page; so is each test's.
const clients = new WeakMap<LoadView, Pick<BackendClient, "loadView">>();
const clientOf = (loadView: LoadView) => {
  const client = clients.get(loadView) ?? { loadView };
  clients.set(loadView, client);
  return client;
};

function Probe({ loadView, view = "sessions", params, period = null }: { loadView: LoadView; view?: string; params?: JsonValue; period?: number | null }) {
  const load = useViewLoader(clientOf(loadView), "c1", view, params, period);
  return (
    <div>
      <output aria-label="report">{JSON.stringify(load.report ?? null)}</output>
      <output aria-label="error">{load.error ?? ""}</output>
      <output aria-label="loading">{String(load.loading)}</output>
      <button type="button" onClick={load.reload}>
        reload
      </button>
    </div>
  );
}

const text = (label: string) => screen.getByLabelText(label).textContent;

afterEach(() => {
  vi.useRealTimers();
});

describe("viewPeriod", () => {
  it.each<[number, number, number | null]>([
    [5, 0, 5000],
    [5, 30, 30000],
    [60, 30, 60000],
    [0, 30, null],
    [0, 0, null],
  ])("with refresh %d and floor %d is %j ms", (refresh, floor, period) => {
    expect(viewPeriod(refresh, floor)).toBe(period);
  });
});

describe("useViewLoader", () => {
  it("sends {} for no parameters and keeps one request in flight for two quick reloads", async () => {
    const answers = [deferred<JsonValue>(), deferred<JsonValue>()];
    let calls = 0;
    const loadView = vi.fn<LoadView>(() => answers[calls++]?.promise ?? Promise.resolve(null));
    render(<Probe loadView={loadView} />);
    expect(loadView).toHaveBeenCalledWith("c1", "sessions", {});
    expect(text("loading")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "reload" }));
    fireEvent.click(screen.getByRole("button", { name: "reload" }));
    expect(loadView).toHaveBeenCalledTimes(1);
    await act(async () => {
      answers[0]?.resolve({ n: 1 });
      await answers[0]?.promise;
    });
    expect(text("report")).toBe('{"n":1}');
    expect(text("loading")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "reload" }));
    expect(loadView).toHaveBeenCalledTimes(2);
  });

  it("drops the late answer of a view the user already left", async () => {
    const first = deferred<JsonValue>();
    const second = deferred<JsonValue>();
    const loadView = vi.fn<LoadView>((_id, view) => (view === "sessions" ? first.promise : second.promise));
    const { rerender } = render(<Probe loadView={loadView} />);
    rerender(<Probe loadView={loadView} view="locks" />);
    expect(loadView).toHaveBeenLastCalledWith("c1", "locks", {});
    await act(async () => {
      first.resolve("sessions report");
      await first.promise;
    });
    expect(text("report")).toBe("null");
    expect(text("loading")).toBe("true");
    await act(async () => {
      second.resolve("locks report");
      await second.promise;
    });
    expect(text("report")).toBe('"locks report"');
  });

  it("treats new parameters as a new request that forgets the last report", async () => {
    const loadView = vi.fn<LoadView>((_id, _view, params) => Promise.resolve(params ?? null));
    const { rerender } = render(<Probe loadView={loadView} params={{ all: false }} />);
    await act(() => Promise.resolve());
    expect(text("report")).toBe('{"all":false}');
    rerender(<Probe loadView={loadView} params={{ all: true }} />);
    expect(text("report")).toBe("null");
    await act(() => Promise.resolve());
    expect(text("report")).toBe('{"all":true}');
    // The same parameters in a new object are the same request.
    rerender(<Probe loadView={loadView} params={{ all: true }} />);
    expect(loadView).toHaveBeenCalledTimes(2);
  });

  it("keeps the report of a failed reload beside its error, and clears the error on success", async () => {
    const outcomes: (() => Promise<JsonValue>)[] = [
      () => Promise.resolve("first"),
      () => rejectAsCommand("query error: server closed the connection"),
      () => Promise.resolve("third"),
    ];
    let calls = 0;
    const loadView = vi.fn<LoadView>(() => outcomes[calls++]?.() ?? Promise.resolve(null));
    render(<Probe loadView={loadView} />);
    await act(() => Promise.resolve());
    fireEvent.click(screen.getByRole("button", { name: "reload" }));
    await act(() => Promise.resolve());
    expect(text("report")).toBe('"first"');
    expect(text("error")).toBe("query error: server closed the connection");
    fireEvent.click(screen.getByRole("button", { name: "reload" }));
    await act(() => Promise.resolve());
    expect([text("report"), text("error")]).toEqual(['"third"', ""]);
  });

  it("reloads every period while the page is shown, and only on request without a period", async () => {
    vi.useFakeTimers();
    const loadView = vi.fn<LoadView>(() => Promise.resolve("report"));
    const { rerender } = render(<Probe loadView={loadView} period={30000} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29999);
    });
    expect(loadView).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(loadView).toHaveBeenCalledTimes(2);

    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60000);
    });
    expect(loadView).toHaveBeenCalledTimes(2);
    visibility.mockRestore();

    // Refresh off: no timer, but the refresh request still reloads at once.
    rerender(<Probe loadView={loadView} period={null} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(120000);
    });
    const afterRerender = loadView.mock.calls.length;
    act(() => {
      dispatchRefresh();
    });
    expect(loadView).toHaveBeenCalledTimes(afterRerender + 1);
  });
});
