// The test servers of scripts/services as the end-to-end suites use them: the
// PostgreSQL and SSH addresses and accounts from the environment, psql and
// sqlite3 for fixtures, and screenshots of a whole screen in both themes.

import { spawn, type ChildProcess } from "node:child_process";
import type { Page } from "playwright-core";
import { axeFindings, nonTextContrastFindings, showTheme } from "./accessibility";
import { screenshot, wholeScreenHeight } from "./harness";

const env = process.env;

/** The main PostgreSQL cluster and its superuser, or undefined without the test services. */
export const postgres =
  env["TAVOLK_PG_HOST"] !== undefined &&
  env["TAVOLK_PG_PORT"] !== undefined &&
  env["TAVOLK_PG_ADMIN_USER"] !== undefined &&
  env["TAVOLK_PG_ADMIN_PASSWORD"] !== undefined
    ? {
        host: env["TAVOLK_PG_HOST"],
        port: Number(env["TAVOLK_PG_PORT"]),
        user: env["TAVOLK_PG_ADMIN_USER"],
        password: env["TAVOLK_PG_ADMIN_PASSWORD"],
        statsDatabase: env["TAVOLK_PG_STATS_DATABASE"] ?? "tavolk_stats",
      }
    : undefined;

/** sshd and its password-only account, or undefined without the test services. */
export const ssh =
  env["TAVOLK_SSH_HOST"] !== undefined &&
  env["TAVOLK_SSH_PORT"] !== undefined &&
  env["TAVOLK_SSH_PASSWORD_USER"] !== undefined &&
  env["TAVOLK_SSH_PASSWORD_USER_PASSWORD"] !== undefined
    ? {
        host: env["TAVOLK_SSH_HOST"],
        port: Number(env["TAVOLK_SSH_PORT"]),
        user: env["TAVOLK_SSH_PASSWORD_USER"],
        password: env["TAVOLK_SSH_PASSWORD_USER_PASSWORD"],
        fingerprints: [env["TAVOLK_SSH_HOST_FINGERPRINT_ED25519"]].filter((each): each is string => each !== undefined),
      }
    : undefined;

export const SERVICES_MISSING =
  "needs the test servers: run scripts/services start DIR postgres ssh and source DIR/services.env";

type Postgres = NonNullable<typeof postgres>;

function psqlProcess(server: Postgres, database: string, sql: string, application: string): ChildProcess {
  return spawn(
    "psql",
    // Tuples only, unaligned: a count reads as its digits alone.
    ["-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", server.host, "-p", String(server.port), "-U", server.user, "-d", database, "-c", sql],
    {
      env: { ...process.env, PGPASSWORD: server.password, PGSSLMODE: "disable", PGAPPNAME: application, PGCONNECT_TIMEOUT: "10" },
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
}

/** Runs SQL with psql as the superuser and resolves with its output; rejects with psql's error. */
export function psql(server: Postgres, database: string, sql: string): Promise<string> {
  const child = psqlProcess(server, database, sql, "tavolk-e2e-setup");
  let out = "";
  let err = "";
  child.stdout?.on("data", (chunk: Buffer) => (out += chunk.toString()));
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString()));
  return new Promise((done, fail) => {
    child.once("error", fail);
    child.once("exit", (code) => {
      if (code === 0) done(out);
      else fail(new Error(`psql exited with ${code}: ${err}`));
    });
  });
}

/** Starts SQL that keeps running (a lock held, a statement waiting); stop it with kill. */
export function psqlInBackground(server: Postgres, database: string, sql: string, application: string): ChildProcess {
  const child = psqlProcess(server, database, sql, application);
  // Its end is the test's business; the error text only matters while debugging.
  child.on("error", () => undefined);
  return child;
}

/** Runs a script with sqlite3 on a database file. */
export function sqlite3(file: string, sql: string): Promise<void> {
  const child = spawn("sqlite3", ["-bail", file], { stdio: ["pipe", "ignore", "pipe"] });
  let err = "";
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString()));
  child.stdin?.end(sql);
  return new Promise((done, fail) => {
    child.once("error", fail);
    child.once("exit", (code) => {
      if (code === 0) done();
      else fail(new Error(`sqlite3 exited with ${code}: ${err}`));
    });
  });
}

/** Polls until the check holds or the time is up. */
export async function until(check: () => Promise<boolean>, what: string, timeoutMs = 20_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 200));
  }
}

/**
 * The whole connection screen in the light and the dark theme: the window is
 * made as tall as the scrolled content for the picture, then put back. Each
 * picture's screen passes the accessibility check too: its findings are added
 * to `findings` when given, else the first screen with any fails the test.
 */
export async function screenshotBothThemes(page: Page, name: string, findings?: string[]): Promise<void> {
  const found: string[] = [];
  for (const theme of ["light", "dark"] as const) {
    await showTheme(page, theme);
    await page.setViewportSize({ width: 1280, height: Math.max(800, await wholeScreenHeight(page)) });
    await screenshot(page, `${name}-${theme}`);
    for (const finding of [...(await axeFindings(page)), ...(await nonTextContrastFindings(page))]) found.push(`${theme} ${name}: ${finding}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await showTheme(page, null);
  if (findings !== undefined) findings.push(...found);
  else if (found.length > 0) throw new Error(`The accessibility check found on ${name}:\n${found.join("\n")}`);
}

/** The JSON arguments of every command of that name the page sent from now on. */
export function recordArguments(page: Page, command: string): Record<string, unknown>[] {
  const seen: Record<string, unknown>[] = [];
  page.on("request", (request) => {
    if (!request.url().endsWith(`/__invoke/${command}`)) return;
    seen.push(JSON.parse(request.postData() ?? "{}") as Record<string, unknown>);
  });
  return seen;
}
