// What every view screen receives from the view router, and its refresh period.

import type { BackendClient } from "../backend/BackendClient";
import { useSettings } from "../settings/useSettings";
import { viewPeriod } from "./useViewLoader";

export type ViewClient = Pick<BackendClient, "loadView" | "loadSeries">;

export interface ViewScreenProps {
  client: ViewClient;
  connectionId: string;
  /** Switches this connection to another view (the links of overviews and findings). */
  onChooseView: (view: string) => void;
}

/** The period of a view with this floor under the current refresh setting, in milliseconds. */
export function useViewPeriod(floorSeconds = 0): number | null {
  const { settings } = useSettings();
  return viewPeriod(settings.refreshSeconds, floorSeconds);
}

/** " · refreshes every {n} seconds" for a view with a period, else nothing. */
export function refreshNote(period: number | null): string {
  return period === null ? "" : ` · refreshes every ${period / 1000} seconds`;
}
