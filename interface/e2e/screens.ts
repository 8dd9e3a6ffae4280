// What the suites of the engine screens share: saving a connection to a fake
// server, opening it from the sidebar, and walking its view tabs.

import type { Locator, Page } from "playwright-core";
import type { TestHost } from "./harness";
import { screenshotBothThemes } from "./services";

export interface Saved {
  id: string;
}

/** Saves a connection with the fields every engine shares; `config` adds or overrides the rest. */
export function saveConnection(host: TestHost, config: Record<string, unknown>, password: string | null = null): Promise<Saved> {
  return host.invoke<Saved>("save_connection", {
    config: {
      id: "",
      environment: "local",
      host: "127.0.0.1",
      username: null,
      database: null,
      tls: "disable",
      read_only: true,
      ssh: null,
      ...config,
    },
    password,
    sshSecret: null,
  });
}

/** Opens a saved connection from the sidebar (its button reads "{mark} {name}") and waits for the flavour's view tabs. */
export async function openConnection(page: Page, mark: string, name: string, flavor = mark): Promise<Locator> {
  await page.getByRole("button", { name: new RegExp(`^${mark} ${name}`) }).click();
  const tabs = page.getByRole("navigation", { name: `${flavor} views` });
  await tabs.waitFor({ timeout: 30_000 });
  return tabs;
}

/** The labels of the view tabs, in order. */
export async function tabLabels(tabs: Locator): Promise<string[]> {
  return (await tabs.getByRole("button").allTextContents()).map((label) => label.trim());
}

/** The key-figure card of that label. */
export const card = (page: Page, label: string) => page.getByRole("group", { name: label, exact: true });

/** A key figure card's whole text: label, value and sub line. */
export const figure = (page: Page, label: string) => card(page, label).textContent();

/** The body row of the current view's table that contains the text. */
export const row = (page: Page, text: string) => page.locator("tbody tr", { hasText: text });

/** Fails when the screen shows an error box, with its text. */
export async function expectNoError(page: Page): Promise<void> {
  const alerts = page.getByRole("alert");
  if ((await alerts.count()) > 0) throw new Error(`the screen shows an error: ${(await alerts.allTextContents()).join(" | ")}`);
}

/** A view to walk: its tab, its title, a row only that view lists, and a note of its own. */
export type ViewStop = [tab: string, title: string, text: string, note: RegExp];

/**
 * Opens each view's tab and waits for its title, its row and its note; the screen must show
 * no error, and is kept in both themes as "<prefix>-<tab in lower case, dashed>".
 */
export async function walkViews(page: Page, tabs: Locator, prefix: string, views: ViewStop[]): Promise<void> {
  for (const [tab, title, text, note] of views) {
    await tabs.getByRole("button", { name: tab, exact: true }).click();
    await page.getByRole("heading", { name: title, exact: true }).waitFor({ timeout: 30_000 });
    await row(page, text).first().waitFor({ timeout: 30_000 });
    await page.getByText(note).waitFor();
    await expectNoError(page);
    await screenshotBothThemes(page, `${prefix}-${tab.toLowerCase().replaceAll(" ", "-")}`);
  }
}
