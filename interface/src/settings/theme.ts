import { useSyncExternalStore } from "react";
import type { ThemeSetting } from "../state/interfaceSettings";

export type ResolvedTheme = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/** The theme to draw: the setting itself, or for "system" the OS preference (dark when unknown). */
export function resolveTheme(setting: ThemeSetting, systemPrefersDark: boolean | undefined): ResolvedTheme {
  if (setting !== "system") return setting;
  return systemPrefersDark === false ? "light" : "dark";
}

function darkQuery(): MediaQueryList | undefined {
  return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : undefined;
}

function subscribe(onChange: () => void): () => void {
  const query = darkQuery();
  query?.addEventListener("change", onChange);
  return () => query?.removeEventListener("change", onChange);
}

/** The OS colour-scheme preference, watched live; undefined where it cannot be asked. */
export function useSystemPrefersDark(): boolean | undefined {
  return useSyncExternalStore(subscribe, () => darkQuery()?.matches);
}
