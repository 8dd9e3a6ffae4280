// The user's interface preferences, stored as one JSON object under
// "tavolk.settings" and laid over the defaults when read.

export type ThemeSetting = "system" | "light" | "dark";
export type RefreshSeconds = 0 | 2 | 5 | 10 | 30;
export type StartupScreen = "dashboard" | "last";
export type AutoConnect = "none" | "safe" | "all";

export interface InterfaceSettings {
  theme: ThemeSetting;
  /** Seconds between automatic view refreshes; 0 refreshes only on request. */
  refreshSeconds: RefreshSeconds;
  startup: StartupScreen;
  /** Which connections connect at launch: none, those not in production, or all. */
  autoConnect: AutoConnect;
  lastConnection: string | null;
  autoUpdate: boolean;
  /** The application version whose release notes the user has seen. */
  seenVersion: string | null;
}

export const DEFAULT_SETTINGS: Readonly<InterfaceSettings> = Object.freeze({
  theme: "system",
  refreshSeconds: 5,
  startup: "dashboard",
  autoConnect: "safe",
  lastConnection: null,
  autoUpdate: true,
  seenVersion: null,
});

const oneOf =
  <T>(...allowed: readonly T[]) =>
  (value: unknown): value is T =>
    allowed.includes(value as T);
const textOrNull = (value: unknown): value is string | null =>
  value === null || typeof value === "string";

// A stored field that fails its check keeps the default, so one bad value
// (hand-edited, or from a newer version) does not cost the others.
const FIELD_CHECKS: { [K in keyof InterfaceSettings]: (value: unknown) => value is InterfaceSettings[K] } = {
  theme: oneOf<ThemeSetting>("system", "light", "dark"),
  refreshSeconds: oneOf<RefreshSeconds>(0, 2, 5, 10, 30),
  startup: oneOf<StartupScreen>("dashboard", "last"),
  autoConnect: oneOf<AutoConnect>("none", "safe", "all"),
  lastConnection: textOrNull,
  autoUpdate: (value: unknown): value is boolean => typeof value === "boolean",
  seenVersion: textOrNull,
};

/** The settings from their stored text: defaults, overlaid with each valid stored field. */
export function parseInterfaceSettings(text: string | null): InterfaceSettings {
  const settings: InterfaceSettings = { ...DEFAULT_SETTINGS };
  if (text === null) return settings;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return settings;
  }
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return settings;
  const fields = stored as Record<string, unknown>;
  for (const field of Object.keys(FIELD_CHECKS) as (keyof InterfaceSettings)[]) {
    if (Object.hasOwn(fields, field)) overlay(settings, field, fields[field]);
  }
  return settings;
}

function overlay<K extends keyof InterfaceSettings>(settings: Pick<InterfaceSettings, K>, field: K, value: unknown): void {
  if (FIELD_CHECKS[field](value)) settings[field] = value;
}
