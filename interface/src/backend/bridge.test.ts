import { describe, expect, it, vi } from "vitest";
import { createTransport, findHostBridge, type CommandStandIn, type HostBridge, type HostEventHandler } from "./bridge";
import { errorMessage, hostKeyOf } from "./errors";

const invoke = () => Promise.resolve(null);
const listen = () => 1;
const unusedDemo: CommandStandIn = { call: () => Promise.reject(new Error("the demo must not answer in the host")) };

describe("findHostBridge", () => {
  it.each<[string, { __TAVOLK_HOST__?: unknown } | undefined, boolean]>([
    ["a bridge", { __TAVOLK_HOST__: { invoke, listen } }, true],
    ["a bridge with unlisten", { __TAVOLK_HOST__: { invoke, listen, unlisten: () => undefined } }, true],
    ["no bridge", {}, false],
    ["no window", undefined, false],
    ["a bridge without listen", { __TAVOLK_HOST__: { invoke } }, false],
    ["a bridge whose invoke is not a function", { __TAVOLK_HOST__: { invoke: "x", listen } }, false],
    ["a non-object", { __TAVOLK_HOST__: "host" }, false],
  ])("finds %s: %s", (_case, scope, found) => {
    expect(findHostBridge(scope) !== undefined).toBe(found);
  });
});

function fakeBridge(overrides: Partial<HostBridge> = {}) {
  const handlers = new Map<number, HostEventHandler>();
  const bridge = {
    invoke: vi.fn<HostBridge["invoke"]>().mockResolvedValue("answer"),
    listen: vi.fn((_event: string, handler: HostEventHandler) => {
      const id = handlers.size + 1;
      handlers.set(id, handler);
      return Promise.resolve(id);
    }),
    unlisten: vi.fn((_event: string, id: number) => {
      handlers.delete(id);
    }),
    ...overrides,
  };
  const emit = (payload: unknown) => {
    for (const handler of handlers.values()) handler(payload);
  };
  return { bridge, emit };
}

describe("createTransport in the host", () => {
  it("sends commands through the bridge with an empty object by default", async () => {
    const { bridge } = fakeBridge();
    const transport = createTransport(bridge, unusedDemo);
    expect(transport.inHost).toBe(true);
    await expect(transport.callCommand("list_connections")).resolves.toBe("answer");
    await transport.callHostCommand("process|restart");
    expect(bridge.invoke).toHaveBeenNthCalledWith(1, "list_connections", {});
    expect(bridge.invoke).toHaveBeenNthCalledWith(2, "process|restart", {});
  });

  it("turns a bridge that throws into a rejection", async () => {
    const { bridge } = fakeBridge({
      invoke: () => {
        throw new Error("bridge gone");
      },
    });
    await expect(createTransport(bridge, unusedDemo).callCommand("connect")).rejects.toThrow("bridge gone");
  });

  it("delivers host events until unsubscribed, then asks the host to unlisten", async () => {
    const { bridge, emit } = fakeBridge();
    const transport = createTransport(bridge, unusedDemo);
    const seen: unknown[] = [];
    const stop = await transport.listen("tray:select-connection", (payload) => seen.push(payload));
    emit("c1");
    stop();
    stop();
    emit("c2");
    await Promise.resolve();
    expect(seen).toEqual(["c1"]);
    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
    expect(bridge.unlisten).toHaveBeenCalledWith("tray:select-connection", 1);
  });

  it("silences the handler even when the host cannot unlisten", async () => {
    const handlers: HostEventHandler[] = [];
    const bridge: HostBridge = {
      invoke: () => Promise.resolve(null),
      listen: (_event, handler) => handlers.push(handler),
    };
    const seen: unknown[] = [];
    const stop = await createTransport(bridge, unusedDemo).listen("tray:new-connection", (p) => seen.push(p));
    stop();
    for (const handler of handlers) handler(null);
    expect(seen).toEqual([]);
  });
});

describe("createTransport in a browser", () => {
  // The demo fails with plain texts, as the host does.
  // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors
  const demo = { call: vi.fn<CommandStandIn["call"]>(() => Promise.reject("unknown command frobnicate")) };
  const transport = createTransport(undefined, demo);

  it("hands program commands and their arguments to the demo, failures unchanged", async () => {
    expect(transport.inHost).toBe(false);
    const failure: unknown = await transport.callCommand("frobnicate", { id: "demo-shop" }).catch((error: unknown) => error);
    expect(demo.call).toHaveBeenCalledWith("frobnicate", { id: "demo-shop" });
    expect(errorMessage(failure)).toBe("unknown command frobnicate");
    expect(hostKeyOf(failure)).toBeUndefined();
  });

  it("refuses host commands and hears no host events", async () => {
    await expect(transport.callHostCommand("process|restart")).rejects.toThrow("only available in the Tavolk desktop app");
    const stop = await transport.listen("tray:new-connection", () => undefined);
    expect(stop).not.toThrow();
  });
});
