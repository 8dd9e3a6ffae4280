import { useContext } from "react";
import { SettingsContext, type SettingsContextValue } from "./SettingsProvider";

/** The preferences of the surrounding SettingsProvider. */
export function useSettings(): SettingsContextValue {
  const context = useContext(SettingsContext);
  if (context === null) throw new Error("useSettings outside SettingsProvider");
  return context;
}
