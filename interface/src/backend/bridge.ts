// The one place that touches the host's bridge object. Everything else calls
// the back end through BackendClient (program commands) or the host-command
// helpers, which sit on top of this module.

export type CommandArgs = Record<string, unknown>;
export type HostEventHandler = (payload: unknown) => void;

/**
 * The object the desktop host injects as window.__TAVOLK_HOST__ before the
 * page's scripts run. invoke settles with the command's JSON answer or rejects
 * with its failure value; listen registers a handler for a host event and
 * yields the listener's id, which unlisten (when the host offers it) drops.
 */
export interface HostBridge {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
  listen(event: string, handler: HostEventHandler): Promise<number> | number;
  unlisten?(event: string, id: number): Promise<void> | void;
}

declare global {
  interface Window {
    __TAVOLK_HOST__?: unknown;
  }
}

/** The bridge when scope carries a usable one, else undefined. */
export function findHostBridge(scope: { __TAVOLK_HOST__?: unknown } | undefined): HostBridge | undefined {
  const candidate = scope?.__TAVOLK_HOST__;
  if (typeof candidate !== "object" || candidate === null) return undefined;
  const { invoke, listen } = candidate as Partial<HostBridge>;
  return typeof invoke === "function" && typeof listen === "function"
    ? (candidate as HostBridge)
    : undefined;
}

export interface Transport {
  /** True when a host bridge was found; fixed for the life of the page. */
  readonly inHost: boolean;
  /** A program command: the host's dispatcher, or the browser stand-in. */
  callCommand(name: string, args?: CommandArgs): Promise<unknown>;
  /** A command of the host framework or a plugin; refused outside the host. */
  callHostCommand(name: string, args?: CommandArgs): Promise<unknown>;
  /** Subscribes to a host event; resolves to the function that unsubscribes. */
  listen(event: string, handler: HostEventHandler): Promise<() => void>;
}

/** What answers program commands in a plain browser: the demo back end. */
export interface CommandStandIn {
  call(name: string, args: CommandArgs): Promise<unknown>;
}

export function createTransport(bridge: HostBridge | undefined, demo: CommandStandIn): Transport {
  if (bridge === undefined) {
    return {
      inHost: false,
      callCommand: (name, args = {}) => demo.call(name, args),
      callHostCommand: (name) =>
        Promise.reject(new Error(`"${name}" is only available in the Tavolk desktop app.`)),
      listen: () => Promise.resolve(() => undefined),
    };
  }
  return {
    inHost: true,
    // async so that a bridge that throws synchronously still yields a rejection.
    callCommand: async (name, args = {}) => bridge.invoke(name, args),
    callHostCommand: async (name, args = {}) => bridge.invoke(name, args),
    listen: async (event, handler) => {
      let active = true;
      const id = await bridge.listen(event, (payload) => {
        if (active) handler(payload);
      });
      return () => {
        if (!active) return;
        // The handler goes quiet at once even where the host cannot unlisten.
        active = false;
        if (bridge.unlisten === undefined) return;
        Promise.resolve()
          .then(() => bridge.unlisten?.(event, id))
          .catch((error: unknown) => {
            console.warn("Could not stop listening to", event, error);
          });
      };
    },
  };
}

// The demo and its captured data sets are a module of their own, fetched on
// the first command in a browser: the desktop window never loads them.
let demoBackend: Promise<CommandStandIn> | undefined;
const lazyDemo: CommandStandIn = {
  call: async (name, args) => {
    demoBackend ??= import("../demo/DemoBackend").then(
      ({ DemoBackend }) => new DemoBackend({ storage: typeof window === "undefined" ? undefined : window.localStorage }),
    );
    return (await demoBackend).call(name, args);
  },
};

// The host test is made once, at load: the bridge is injected before any of
// the page's scripts run, so a later appearance would not be the host's.
export const transport: Transport = createTransport(findHostBridge(typeof window === "undefined" ? undefined : window), lazyDemo);

export const runsInHost: boolean = transport.inHost;

export function callCommand(name: string, args: CommandArgs = {}): Promise<unknown> {
  return transport.callCommand(name, args);
}
