import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../../backend/errors";
import { dispatchRefresh } from "../../frame/refresh";
import { formatNumber } from "../../format/format";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { RedisClients } from "./RedisClients";
import { RedisKeys } from "./RedisKeys";
import { RedisMemory } from "./RedisMemory";
import { RedisOverview } from "./RedisOverview";
import { RedisSlowlog } from "./RedisSlowlog";
import { RedisVectors } from "./RedisVectors";

function renderScreen(Screen: typeof RedisOverview, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient({ load_series: () => new Promise(() => undefined), ...answers });
  const onChooseView = vi.fn();
  renderView(<Screen client={client} connectionId="cache" onChooseView={onChooseView} />);
  return { call, onChooseView };
}

const keysCalls = (call: ReturnType<typeof fakeBackendClient>["call"]) =>
  call.mock.calls.filter(([name]) => name === "load_view").map(([, args]) => args["params"]);

describe("the Redis overview", () => {
  it("without maxmemory shows the keys gauge; at 90 % the memory card turns critical", async () => {
    const report = {
      flavor: "Redis",
      version: "7.0.15",
      role: "master",
      uptime_seconds: 90,
      ops_per_second: 12,
      used_memory_bytes: 900,
      max_memory_bytes: 0,
      hit_ratio: 0.5,
      connected_clients: 3,
      max_clients: 10000,
      blocked_clients: 0,
      keyspace: [{ db: 0, keys: 10, expires: 4 }],
      eviction_policy: "noeviction",
      fragmentation_ratio: 1.234,
      last_save_status: "ok",
      evicted_keys: 0,
      insights: [],
    };
    const { onChooseView } = renderScreen(RedisOverview, { load_view: () => Promise.resolve(report) });
    expect((await screen.findByRole("group", { name: "Memory" })).textContent).toContain("no maxmemory limit");
    expect(screen.getByRole("region", { name: "Keys" }).textContent).toContain("keys in all databases");
    expect(screen.getByRole("group", { name: "Hit ratio" }).className).toContain("warning");
    expect(screen.getByText("Redis 7.0.15")).toBeTruthy();
    expect(screen.getByText("1.23")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clients →" }));
    expect(onChooseView).toHaveBeenCalledWith("clients");
  });

  it("turns the memory card critical at exactly 90 % of maxmemory", async () => {
    renderScreen(RedisOverview, { load_view: () => Promise.resolve({ used_memory_bytes: 900, max_memory_bytes: 1000, keyspace: [] }) });
    const card = (await screen.findAllByRole("group", { name: "Memory" }))[0] as HTMLElement;
    expect(card.className).toContain("critical");
    expect(card.textContent).toContain("90% of 1000 B");
  });
});

describe("Redis memory", () => {
  it("shows the breakdown, the measured patterns and reloads with another sample size", async () => {
    const { call } = renderScreen(RedisMemory, {
      load_view: () =>
        Promise.resolve({
          used_bytes: 2048,
          max_bytes: 0,
          rss_bytes: 4096,
          peak_bytes: 3000,
          fragmentation_ratio: null,
          allocator: "jemalloc-5.3.0",
          eviction_policy: "noeviction",
          keys: 500,
          breakdown: [{ name: "Data", bytes: 300 }, { name: "Server at startup", bytes: 100 }],
          sample: { scanned: 500, complete: true, patterns: [{ pattern: "user:*", type: "hash", keys: 500, bytes: 50000, estimated_bytes: 50000 }], largest: [{ key: "user:<1>", type: "hash", bytes: 120 }] },
        }),
    });
    expect(await screen.findByText("All 500 keys measured with SCAN and MEMORY USAGE · refreshes every 30 seconds")).toBeTruthy();
    expect(screen.getByRole("group", { name: "Process memory" }).textContent).toContain("as the operating system sees it");
    expect(screen.getByRole("group", { name: "Keys" }).textContent).toContain("100 B per key on average");
    expect(screen.getByText("75%")).toBeTruthy();
    expect(screen.getByText("user:<1>").closest("td")?.className).toContain("mono");
    fireEvent.click(screen.getByRole("button", { name: "10,000" }));
    await waitFor(() => {
      expect(keysCalls(call)).toEqual([{ sample: 2000 }, { sample: 10000 }]);
    });
  });
  it("says when long key names kept keys out of the sample or its lists", async () => {
    renderScreen(RedisMemory, {
      load_view: () =>
        Promise.resolve({
          used_bytes: 2048,
          keys: 200,
          sample: { scanned: 163, complete: false, time_limited: false, truncated: true, patterns: [], largest: [] },
        }),
    });
    expect(
      await screen.findByText(
        "163 of 200 keys sampled, estimates scaled to the whole database with SCAN and MEMORY USAGE · long key names passed the answer's size limit, so some keys were left out of the sample or its lists · refreshes every 30 seconds",
      ),
    ).toBeTruthy();
  });
});

describe("the Redis key browser", () => {
  it("scans on opening, loads more from the cursor, ignores the refresh request and applies a blank pattern as *", async () => {
    const { call } = renderScreen(RedisKeys, {
      load_view: ({ params }) => {
        const { cursor } = params as { cursor: string };
        return Promise.resolve(
          cursor === "0"
            ? { cursor: "17", keys: [], time_limited: true }
            : { cursor: "0", keys: [{ key: "session:1", type: "string", ttl_ms: -2 }], time_limited: false },
        );
      },
    });
    const more = await screen.findByRole("button", { name: "Load more" });
    expect(screen.getByText("No keys match *.")).toBeTruthy();
    expect(screen.getByText(/· the last page stopped at the view's time limit/)).toBeTruthy();
    act(() => {
      dispatchRefresh();
    });
    fireEvent.click(more);
    expect(await screen.findByText("gone")).toBeTruthy();
    expect(screen.getByText(/· scan complete/)).toBeTruthy();
    expect(screen.queryByText(/time limit/)).toBeNull();
    expect(screen.queryByRole("button", { name: "Load more" })).toBeNull();
    fireEvent.change(screen.getByRole("searchbox", { name: "Key pattern" }), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    await waitFor(() => {
      expect(keysCalls(call)).toEqual([
        { pattern: "*", cursor: "0", count: 200 },
        { pattern: "*", cursor: "17", count: 200 },
        { pattern: "*", cursor: "0", count: 200 },
      ]);
    });
  });

  it("draws one screen of rows however many pages are loaded, and Load more keeps focus", async () => {
    const PAGES = 20;
    renderScreen(RedisKeys, {
      load_view: ({ params }) => {
        const page = Number((params as { cursor: string }).cursor);
        const keys = Array.from({ length: 200 }, (_, index) => ({ key: `item:${page * 200 + index}`, type: "hash", ttl_ms: -1, bytes: 64 }));
        return Promise.resolve({ cursor: page + 1 === PAGES ? "0" : String(page + 1), keys, time_limited: false });
      },
    });
    const grid = await screen.findByRole("grid", { name: "Keys" });
    const nodes = () => grid.querySelectorAll("*").length;
    const firstPage = nodes();
    const more = screen.getByRole("button", { name: "Load more" });
    more.focus();
    for (let page = 1; page < PAGES; page += 1) {
      fireEvent.click(more);
      // Busy, but still the focused control, under its busy name.
      expect(more.getAttribute("aria-disabled")).toBe("true");
      expect(document.activeElement).toBe(more);
      await screen.findByText(new RegExp(`^${formatNumber((page + 1) * 200)} keys loaded`));
    }
    expect(screen.getByText(/· scan complete/)).toBeTruthy();
    expect(grid.getAttribute("aria-rowcount")).toBe("4001");
    expect(nodes()).toBe(firstPage);
    expect(within(grid).getAllByRole("row").length).toBeLessThan(40);
    expect(within(grid).getAllByText("hash")[0]?.className).toBe("pill muted type-hash");
  });

  it("says which pages left keys out, that Load more skips them, and forgets it on a new scan", async () => {
    const key = (name: string) => ({ key: name, type: "string", ttl_ms: -1, bytes: 64 });
    const pages: Record<string, object> = {
      "*:0": { cursor: "9", keys: [key("a")], time_limited: false, truncated: true },
      "*:9": { cursor: "0", keys: [key("b")], time_limited: false, truncated: true },
      "b*:0": { cursor: "0", keys: [key("b")], time_limited: false, truncated: false },
    };
    renderScreen(RedisKeys, {
      load_view: ({ params }) => {
        const { pattern, cursor } = params as { pattern: string; cursor: string };
        return Promise.resolve(pages[`${pattern}:${cursor}`]);
      },
    });
    expect(
      await screen.findByText('Some keys of a page were left out: the page passed the answer\'s size limit. "Load more" goes on after them and does not load them.'),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Load more" }));
    expect(await screen.findByText("Some keys of 2 pages were left out: each passed the answer's size limit.")).toBeTruthy();
    expect(screen.getByText(/· scan complete/)).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "Key pattern" }), { target: { value: "b*" } });
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    await screen.findByText("b*", { selector: ".footnote code" });
    expect(screen.queryByText(/were left out/)).toBeNull();
  });

  it("shows a failed scan with a retry from the start", async () => {
    let fail = true;
    renderScreen(RedisKeys, {
      load_view: () => (fail ? rejectAsCommand("query error: NOPERM") : Promise.resolve({ cursor: "0", keys: [{ key: "a", type: "set", ttl_ms: -1 }] })),
    });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("NOPERM");
    fail = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("no expiry")).toBeTruthy();
  });
});

describe("Redis clients", () => {
  it("counts rows when connected is null, filters idle clients and opens a row", async () => {
    renderScreen(RedisClients, {
      load_view: () =>
        Promise.resolve({
          clients: [
            { id: 5, addr: "10.0.0.9:5100", name: "", user: "default", library: "redis-py", kind: "normal", idle_seconds: 3601, age_seconds: 7200, memory_bytes: 2048, output_buffer_bytes: 0, flags: "N", commands: 12 },
            { id: 6, addr: "10.0.0.9:5101", name: "listener", kind: "pubsub", idle_seconds: 3601, subscriptions: 3, in_transaction: true },
            { id: 7, addr: "127.0.0.1:6000", name: "tavolk", kind: "normal", is_self: true, idle_seconds: 0 },
          ],
          connected: null,
          max_clients: null,
          blocked: 0,
        }),
    });
    expect((await screen.findByRole("group", { name: "Connected" })).textContent).toContain("1 idle for over an hour");
    expect(screen.getByText("this app").className).toContain("info");
    expect(screen.getByText("MULTI").className).toContain("warning");
    fireEvent.click(screen.getByRole("button", { name: "Idle over an hour" }));
    expect(screen.getByText("1 of 3 clients from CLIENT LIST · refreshes every 5 seconds · click a row for details")).toBeTruthy();
    fireEvent.click(screen.getByText("10.0.0.9:5100"));
    expect(screen.getByText("Commands run").nextSibling?.textContent).toBe("12");
    expect(screen.queryByText(/CLIENT LIST passed/)).toBeNull();
  });

  it("says when CLIENT LIST was cut and what the figures then count", async () => {
    renderScreen(RedisClients, {
      load_view: () =>
        Promise.resolve({
          clients: [{ id: 5, addr: "10.0.0.9:5100", name: "worker", kind: "normal", idle_seconds: 1 }],
          connected: 400,
          max_clients: 10000,
          blocked: 0,
          truncated: true,
        }),
    });
    expect(
      await screen.findByText(
        "CLIENT LIST passed the answer's size limit: 1 clients are listed and the others were left out. The groups, the filters and the Pub/sub and Client memory cards count the listed clients only.",
      ),
    ).toBeTruthy();
    // The server's own count stays whole.
    expect(screen.getByRole("group", { name: "Connected" }).textContent).toContain("400");
  });
});

describe("the Redis slow log", () => {
  it("with the slow log off warns and leaves the threshold out of the empty text", async () => {
    renderScreen(RedisSlowlog, { load_view: () => Promise.resolve({ entries: [], length: 0, max_length: 128, threshold_us: -1, commands: [] }) });
    expect((await screen.findByRole("group", { name: "Threshold" })).className).toContain("warning");
    expect(screen.getByText("No slow commands logged.")).toBeTruthy();
    expect(screen.getByRole("group", { name: "Slowest" }).textContent).toContain("nothing logged");
  });

  it("marks a slow entry and offers its command to copy", async () => {
    renderScreen(RedisSlowlog, {
      load_view: () =>
        Promise.resolve({
          entries: [{ id: 3, timestamp: 1700000000, age_seconds: 30, duration_us: 150000, command: "KEYS", args: ["KEYS", "<*>"], client_addr: "10.0.0.2:400", client_name: "" }],
          length: 1,
          max_length: null,
          threshold_us: 0,
          commands: [{ command: "KEYS", count: 1, total_us: 150000, max_us: 150000 }],
        }),
    });
    const row = (await screen.findByText("<*>", { selector: "td" })).closest("tr") as HTMLElement;
    expect(row.className).toContain("blocker");
    fireEvent.click(row);
    expect(screen.getByRole("button", { name: "Copy command" })).toBeTruthy();
    expect(screen.getByText("Entry 3 · arguments as logged; the server shortens long ones")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "Filter by command, argument, client…" }), { target: { value: "get" } });
    expect(screen.getByText("No entries match.")).toBeTruthy();
  });
});

describe("Redis vectors", () => {
  it("shows the empty search index text and no vector sets panel on a plain server", async () => {
    renderScreen(RedisVectors, { load_view: () => Promise.resolve({ indexes: [], vector_sets: null, vector_sets_partial: false, used_memory: 1000, insights: [] }) });
    expect(await screen.findByText("No search indexes. FT.CREATE with a VECTOR field makes one.")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Vector sets" })?.className).toContain("kpi-card");
    expect(screen.getByText("this server has no vector sets")).toBeTruthy();
  });

  it("shows fields, distances, failures and vector sets", async () => {
    renderScreen(RedisVectors, {
      load_view: () =>
        Promise.resolve({
          indexes: [
            {
              name: "docs",
              key_type: "HASH",
              prefixes: [],
              vector_fields: [{ name: "embedding", algorithm: "HNSW", data_type: "FLOAT32", dimensions: 384, distance: "COSINE", parameters: [["M", "16"]] }],
              other_fields: ["title"],
              documents: 10,
              indexing: false,
              failures: 2,
              vector_bytes: 4096,
              total_bytes: null,
              uses: 7,
              last_error: "bad vector",
              last_error_key: "doc:9",
            },
          ],
          vector_sets: [{ key: "points", elements: 3, dimensions: 2, quantization: "bin", m: null, bytes: null }],
          vector_sets_partial: true,
          used_memory: 8192,
          insights: [],
        }),
    });
    const row = (await screen.findByText("docs")).closest("tr") as HTMLElement;
    expect(row.className).toContain("blocker");
    expect(within(row).getByText("HASH · all keys")).toBeTruthy();
    expect(within(row).getByText("Cosine")).toBeTruthy();
    expect(within(row).getByText("M 16")).toBeTruthy();
    expect(within(row).getByText("2 failed")).toBeTruthy();
    expect(screen.getByRole("group", { name: "Vector memory" }).textContent).toContain("50.0% of used memory");
    expect(screen.getByText("binary")).toBeTruthy();
    expect(screen.getByText("the first part of the keyspace")).toBeTruthy();
    fireEvent.click(row);
    expect(screen.getByText("Last indexing error: bad vector")).toBeTruthy();
    expect(screen.getByText("key doc:9")).toBeTruthy();
  });
});
