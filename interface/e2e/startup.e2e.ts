import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { checkBothThemes } from "./accessibility";
import { TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";

describe.skipIf(testHostMissing)("start-up and command errors against the test host", () => {
  let browser: TestBrowser;
  let host: TestHost | undefined;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  afterEach(async () => {
    await host?.stop();
    host = undefined;
  });

  it("shows the recovery screen when the profile cannot be loaded", async () => {
    host = await TestHost.start({ initialize: false });
    // A connection list that is not JSON: the start-up handshake must fail, not start empty.
    await writeFile(join(host.profileDir, "connections.json"), "[{", "utf8");
    const page = await browser.open(host);
    await page.getByRole("heading", { name: "Could not prepare local settings" }).waitFor();
    expect(await page.getByText("corrupt connection list: EOF while parsing an object at line 1 column 2").isVisible()).toBe(true);
    await screenshot(page, "startup-recovery");
    const findings: string[] = [];
    await checkBothThemes(page, "recovery screen", findings);
    expect(findings).toEqual([]);
  });

  it("shows a command's error message exactly as the back end sent it", async () => {
    host = await TestHost.start();
    // Nothing listens on port 1, so the engine's connect fails with its own message.
    const saved = await host.invoke<{ id: string }>("save_connection", {
      config: {
        id: "",
        name: "sessions-cache",
        engine: "redis",
        environment: "staging",
        host: "127.0.0.1",
        port: 1,
        tls: "disable",
        read_only: false,
      },
      password: null,
      sshSecret: null,
    });
    const sent = await host.invoke("connect", { id: saved.id }).then(
      () => null,
      (error: unknown) => (error instanceof Error ? error.message : String(error)),
    );
    // connect fails with { message, host_key }.
    const failure = JSON.parse((sent ?? "").replace(/^connect failed: /, "")) as { message: string };
    const text = failure.message;
    expect(text).toContain("127.0.0.1:1");
    const page = await browser.open(host);
    const card = page.getByRole("article", { name: "sessions-cache" });
    await card.getByRole("button", { name: "Connect" }).click();
    await page.getByText(text, { exact: true }).first().waitFor();
    await screenshot(page, "command-error");
  });
});
