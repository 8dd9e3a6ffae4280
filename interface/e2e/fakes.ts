// The fake servers of testing/ as processes of their own, for the screens of
// engines no Debian package serves. Each fake prints "port N" once it listens
// (and may print other "name value" lines, such as its test CA's file) and
// serves until its standard input closes.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { testHostPath } from "./harness";

/** The build folder the test host came from; the fakes are built next to it. */
const buildDir = dirname(dirname(dirname(testHostPath)));

const START_TIMEOUT_MS = 15_000;

/** A running fake server on 127.0.0.1. */
export interface Fake {
  readonly port: number;
  /** The other "name value" lines the fake printed before it was taken as started. */
  readonly printed: Readonly<Record<string, string>>;
  stop(): Promise<void>;
}

/** Where a fake's executable is built: `relative` is its path under the build folder. */
export function fakePath(relative: string): string {
  return join(buildDir, relative);
}

/**
 * Starts a fake and waits for its "port N" line and the lines named in `awaited`;
 * rejects if it exits or stays silent.
 */
export function startFake(relative: string, args: string[] = [], awaited: string[] = []): Promise<Fake> {
  const executable = fakePath(relative);
  if (!existsSync(executable)) return Promise.reject(new Error(`${executable} is not built`));
  const child: ChildProcess = spawn(executable, args, { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise<void>((done) => child.once("exit", () => done()));
  const stop = async () => {
    child.stdin?.end();
    const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
    await exited;
    clearTimeout(timer);
  };
  return new Promise((done, fail) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      fail(new Error(`${relative} printed no port within ${START_TIMEOUT_MS} ms`));
    }, START_TIMEOUT_MS);
    child.once("error", (error) => {
      clearTimeout(timer);
      fail(error);
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`${relative} exited with ${code} before it listened`));
    });
    const printed: Record<string, string> = {};
    const lines = createInterface({ input: child.stdout! });
    lines.on("line", (line) => {
      const match = /^(\S+) (.+)$/.exec(line.trim());
      if (match === null) return;
      printed[match[1]!] = match[2]!;
      const port = Number(printed["port"]);
      if (!Number.isInteger(port) || awaited.some((name) => printed[name] === undefined)) return;
      clearTimeout(timer);
      lines.close();
      done({ port, printed, stop });
    });
  });
}
