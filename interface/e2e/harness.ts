// The end-to-end harness: starts tavolk-test-host on a temporary profile,
// drives Debian's chromium through playwright-core, and gives the page the
// host bridge over the test host's loopback HTTP interface.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type BrowserContext, type Page } from "playwright-core";

const repoRoot = resolve(import.meta.dirname, "../..");

/** Where the test host is looked for; TAVOLK_TEST_HOST names another build. */
export const testHostPath = process.env["TAVOLK_TEST_HOST"] ?? join(repoRoot, "build/testing/host/tavolk-test-host");
export const chromiumPath = process.env["TAVOLK_CHROMIUM"] ?? "/usr/bin/chromium";
export const resultsDir = resolve(import.meta.dirname, "../test-results");

export const testHostMissing = !existsSync(testHostPath);
export const SKIP_MESSAGE =
  `The end-to-end suite is skipped: ${testHostPath} does not exist. ` +
  "Build the test host (the testing/host target) or set TAVOLK_TEST_HOST.";

const READY_LINE = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[^\s&]+$/;
const START_TIMEOUT_MS = 30_000;

/** A running test host with its own profile folder. */
export class TestHost {
  private constructor(
    private readonly process: ChildProcess,
    /** The page address with its token, as the host printed it. */
    readonly url: string,
    readonly origin: string,
    readonly token: string,
    readonly profileDir: string,
    /** The folder given as --downloads-dir: the user's Downloads folder for this host. */
    readonly downloadsDir: string,
    private readonly tempDir: string,
  ) {}

  /**
   * Starts the host on a fresh profile. Unless `initialize` is false, the profile is
   * initialized first (as the page's start-up handshake would), so a test can seed
   * connections before it opens the page. With `keyringBus` the host keeps secrets in the
   * desktop's keyring (the Secret Service) reached at that D-Bus address, not in memory.
   */
  static async start(options: { initialize?: boolean; telemetryEndpoint?: string; keyringBus?: string } = {}): Promise<TestHost> {
    const tempDir = await mkdtemp(join(tmpdir(), "tavolk-e2e-"));
    const profileDir = join(tempDir, "profile");
    const downloadsDir = join(tempDir, "downloads");
    await mkdir(downloadsDir);
    const args = ["--profile-dir", profileDir, "--downloads-dir", downloadsDir, "--secrets", options.keyringBus === undefined ? "memory" : "system"];
    const assets = process.env["TAVOLK_TEST_HOST_ASSETS"];
    if (assets !== undefined) args.push("--assets", assets);
    if (options.telemetryEndpoint !== undefined) args.push("--telemetry-endpoint", options.telemetryEndpoint);

    const env = options.keyringBus === undefined ? process.env : { ...process.env, DBUS_SESSION_BUS_ADDRESS: options.keyringBus };
    const child = spawn(testHostPath, args, { stdio: ["ignore", "pipe", "pipe"], env });
    let stderr = "";
    child.stderr?.on("data", (chunk: Buffer) => {
      stderr += chunk.toString();
    });
    try {
      const url = await new Promise<string>((done, fail) => {
        const timer = setTimeout(() => {
          fail(new Error(`tavolk-test-host printed no address within ${START_TIMEOUT_MS} ms`));
        }, START_TIMEOUT_MS);
        const lines = createInterface({ input: child.stdout! });
        lines.on("line", (line) => {
          if (!READY_LINE.test(line.trim())) return;
          clearTimeout(timer);
          lines.close();
          done(line.trim());
        });
        child.once("exit", (code) => {
          clearTimeout(timer);
          fail(new Error(`tavolk-test-host exited with ${code} before it was ready`));
        });
        child.once("error", fail);
      });
      const address = new URL(url);
      const host = new TestHost(
        child,
        url,
        address.origin,
        address.searchParams.get("token") ?? "",
        profileDir,
        downloadsDir,
        tempDir,
      );
      if (options.initialize !== false) {
        await host.invoke("initialize_settings", { ui: { values: {} }, generation: null });
      }
      return host;
    } catch (failure) {
      child.kill("SIGKILL");
      await rm(tempDir, { recursive: true, force: true });
      throw new Error(`${(failure as Error).message}\n${stderr}`, { cause: failure });
    }
  }

  /** Calls a back-end command directly, as the page would; rejects with the error value. */
  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const response = await fetch(`${this.origin}/__invoke/${command}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tavolk-Token": this.token },
      body: JSON.stringify(args),
    });
    const answer = (await response.json()) as { ok?: T; err?: unknown };
    if ("err" in answer) throw new Error(`${command} failed: ${JSON.stringify(answer.err)}`);
    return answer.ok as T;
  }

  /** Emits the tray's "tray:select-connection" for an id. */
  async traySelect(id: string): Promise<void> {
    await this.post(`/__tray/select/${encodeURIComponent(id)}`);
  }

  /** Makes the scripted updater's next check find this version. */
  async offerUpdate(version: string): Promise<void> {
    await this.post(`/__updater/offer/${encodeURIComponent(version)}`);
  }

  /** What the scripted updater and the restart did, in order. */
  async updaterLog(): Promise<string[]> {
    const response = await fetch(`${this.origin}/__updater/log`, { headers: { "X-Tavolk-Token": this.token } });
    return (await response.json()) as string[];
  }

  /** Emits the tray's "tray:new-connection". */
  async trayNew(): Promise<void> {
    await this.post("/__tray/new");
  }

  /** The profile's connections.json, parsed. */
  async connectionsFile(): Promise<{ id: string; name: string; group: string | null; order: number }[]> {
    return JSON.parse(await readFile(join(this.profileDir, "connections.json"), "utf8"));
  }

  async stop(): Promise<void> {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      const exited = new Promise((done) => this.process.once("exit", done));
      this.process.kill("SIGTERM");
      const timer = setTimeout(() => this.process.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    await rm(this.tempDir, { recursive: true, force: true });
  }

  private async post(path: string): Promise<void> {
    const response = await fetch(`${this.origin}${path}`, { method: "POST", headers: { "X-Tavolk-Token": this.token } });
    if (!response.ok) throw new Error(`POST ${path} answered ${response.status}`);
  }
}

/**
 * Installed before any page script runs: window.__TAVOLK_HOST__ over the test
 * host's HTTP interface (commands by POST, events by server-sent events), and
 * a record of every command name the page sent.
 */
function installHostBridge(): void {
  const token = new URL(location.href).searchParams.get("token") ?? "";
  const sent: string[] = [];
  let events: EventSource | undefined;
  const listeners = new Map<number, { event: string; deliver: (message: MessageEvent<string>) => void }>();
  let nextId = 1;

  Object.assign(window, {
    __TAVOLK_E2E_SENT__: sent,
    __TAVOLK_HOST__: {
      async invoke(command: string, args: Record<string, unknown>) {
        sent.push(command);
        const response = await fetch(`/__invoke/${command}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Tavolk-Token": token },
          body: JSON.stringify(args ?? {}),
        });
        const answer = (await response.json()) as { ok?: unknown; err?: unknown };
        // The host rejects with the failure value itself, never an Error.
        if ("err" in answer) throw answer.err;
        return answer.ok;
      },
      listen(event: string, handler: (payload: unknown) => void) {
        events ??= new EventSource(`/__events?token=${encodeURIComponent(token)}`);
        const id = nextId++;
        const deliver = (message: MessageEvent<string>) => {
          handler(message.data === "" ? null : JSON.parse(message.data));
        };
        events.addEventListener(event, deliver);
        listeners.set(id, { event, deliver });
        return id;
      },
      unlisten(_event: string, id: number) {
        const listener = listeners.get(id);
        if (listener === undefined) return;
        events?.removeEventListener(listener.event, listener.deliver);
        listeners.delete(id);
      },
    },
  });
}

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
];

/**
 * A headless chromium on a new empty user-data folder, with the host bridge
 * installed unless `hostBridge` is false (a plain browser, as the demo sees it).
 */
export class TestBrowser {
  private constructor(
    readonly context: BrowserContext,
    private readonly userDataDir: string,
  ) {}

  static async launch(options: { hostBridge?: boolean } = {}): Promise<TestBrowser> {
    if (!existsSync(chromiumPath)) {
      throw new Error(`${chromiumPath} is missing: install Debian's chromium package to run the end-to-end suite.`);
    }
    const userDataDir = await mkdtemp(join(tmpdir(), "tavolk-chromium-"));
    const context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: chromiumPath,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 800 },
    });
    if (options.hostBridge !== false) await context.addInitScript(installHostBridge);
    return new TestBrowser(context, userDataDir);
  }

  /** Opens the host's page and waits until the interface has drawn. */
  async open(host: TestHost): Promise<Page> {
    const page = this.context.pages()[0] ?? (await this.context.newPage());
    await page.goto(host.url);
    await page.locator(".main-frame, .recovery-screen").first().waitFor();
    return page;
  }

  async close(): Promise<void> {
    await this.context.close();
    await rm(this.userDataDir, { recursive: true, force: true });
  }
}

/** The command names the page has sent since it loaded. */
export function sentCommands(page: Page): Promise<string[]> {
  return page.evaluate(() => [...((window as unknown as { __TAVOLK_E2E_SENT__: string[] }).__TAVOLK_E2E_SENT__)]);
}

/** The window height that shows the whole screen: its scrolled canvas, or the open dialog, up to 4000 pixels. */
export function wholeScreenHeight(page: Page): Promise<number> {
  return page.evaluate(() => {
    const canvas = document.querySelector(".canvas");
    const dialog = document.querySelector(".dialog");
    return Math.min(4000, Math.max(canvas?.scrollHeight ?? 0, (dialog?.scrollHeight ?? 0) + 48));
  });
}

/** The window sizes every screen is checked at: the smallest the interface is laid out for, and the usual one. */
export const WINDOW_SIZES = [
  { width: 1024, height: 640 },
  { width: 1280, height: 800 },
] as const;

/** The page's width beyond the window, and the outermost elements that reach past its right edge. */
function pageOverflow(page: Page): Promise<{ scrollWidth: number; width: number; past: string[] }> {
  return page.evaluate(async () => {
    // Laid out at the new size, and what a resize observer drew after it.
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const width = window.innerWidth;
    const past: string[] = [];
    for (const element of document.querySelectorAll<HTMLElement>("body *")) {
      if (element.getBoundingClientRect().right <= width + 0.5) continue;
      // Only the first of a nested run: its descendants stick out with it.
      if (element.parentElement !== null && element.parentElement.getBoundingClientRect().right > width + 0.5) continue;
      const classes = [...element.classList].map((name) => `.${name}`).join("");
      past.push(`${element.localName}${classes} (right ${Math.round(element.getBoundingClientRect().right)})`);
      if (past.length === 5) break;
    }
    return { scrollWidth: document.documentElement.scrollWidth, width, past };
  });
}

/**
 * Fails unless the page is no wider than the window, at 1024×640 and at 1280×800: a page wider
 * than the window scrolls the whole interface sideways. The window is put back afterwards; with
 * `keepWindow` (what is shown would close on a resize, as a menu does) only its size now counts.
 */
export async function expectNoSidewaysScroll(page: Page, where: string, options: { keepWindow?: boolean } = {}): Promise<void> {
  const size = page.viewportSize();
  const sizes = options.keepWindow === true || size === null ? [null] : WINDOW_SIZES;
  const found: string[] = [];
  for (const each of sizes) {
    if (each !== null) await page.setViewportSize(each);
    const { scrollWidth, width, past } = await pageOverflow(page);
    if (scrollWidth > width) found.push(`at ${width} px the page is ${scrollWidth} px wide; past the edge: ${past.join(", ")}`);
  }
  if (size !== null && sizes[0] !== null) await page.setViewportSize(size);
  if (found.length > 0) throw new Error(`${where} scrolls sideways:\n${found.join("\n")}`);
}

/**
 * Saves a screenshot under interface/test-results/, once the screen is known not to scroll
 * sideways (expectNoSidewaysScroll, with its options).
 */
export async function screenshot(page: Page, name: string, options: { keepWindow?: boolean } = {}): Promise<void> {
  await expectNoSidewaysScroll(page, name, options);
  await mkdir(resultsDir, { recursive: true });
  await page.screenshot({ path: join(resultsDir, `${name}.png`), fullPage: true });
}
