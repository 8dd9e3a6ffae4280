import { createContext, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { StorageKey, readStoredText, writeStoredText } from "../state/localState";
import { parseInterfaceSettings, type InterfaceSettings } from "../state/interfaceSettings";
import { resolveTheme, useSystemPrefersDark, type ResolvedTheme } from "./theme";

export interface SettingsContextValue {
  settings: InterfaceSettings;
  resolvedTheme: ResolvedTheme;
  /** Merges the change, saves the whole record and applies it at once. */
  readonly updateSettings: (change: Partial<InterfaceSettings>) => void;
}

export const SettingsContext = createContext<SettingsContextValue | null>(null);

export interface SettingsProviderProps {
  storage: Storage;
  /** Sets the native window theme; given only inside the host. */
  setWindowTheme?: ((theme: ResolvedTheme | null) => Promise<void>) | undefined;
  children: ReactNode;
}

export function SettingsProvider({ storage, setWindowTheme, children }: SettingsProviderProps) {
  const [settings, setSettings] = useState(() =>
    parseInterfaceSettings(readStoredText(storage, StorageKey.settings)),
  );
  // Several updates within one event must each build on the last one.
  const latest = useRef(settings);

  const updateSettings = useCallback(
    (change: Partial<InterfaceSettings>) => {
      const next = { ...latest.current, ...change };
      latest.current = next;
      // A failed write only costs persistence; the change holds for this run.
      writeStoredText(storage, StorageKey.settings, JSON.stringify(next));
      setSettings(next);
    },
    [storage],
  );

  const resolvedTheme = resolveTheme(settings.theme, useSystemPrefersDark());

  // Layout effect: the new tokens must be in place before the browser paints.
  useLayoutEffect(() => {
    document.documentElement.dataset["theme"] = resolvedTheme;
  }, [resolvedTheme]);

  const themeSetting = settings.theme;
  useEffect(() => {
    if (setWindowTheme === undefined) return;
    setWindowTheme(themeSetting === "system" ? null : themeSetting).catch((error: unknown) => {
      console.warn("Could not set the window theme", error);
    });
  }, [setWindowTheme, themeSetting]);

  const value = useMemo(
    () => ({ settings, resolvedTheme, updateSettings }),
    [settings, resolvedTheme, updateSettings],
  );
  return <SettingsContext value={value}>{children}</SettingsContext>;
}
