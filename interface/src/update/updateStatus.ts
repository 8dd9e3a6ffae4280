// What the updater is doing, one value for the whole interface.

export type UpdateStatus =
  | { kind: "off"; reason: string }
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current"; checkedAt: Date }
  | { kind: "downloading"; version: string; received: number; total: number | null }
  | { kind: "ready"; version: string; error?: string }
  | { kind: "installing"; version: string }
  | { kind: "error"; message: string };

export const BROWSER_UPDATES_OFF: UpdateStatus = { kind: "off", reason: "Updates are checked in the desktop app." };

/** The host named while a check runs. */
export const UPDATE_HOST = "updates.tavolk.app";

const twoDigits = (value: number) => String(value).padStart(2, "0");

export function updateStatusText(status: UpdateStatus): string {
  switch (status.kind) {
    case "off":
      return status.reason;
    case "idle":
      return "Not checked yet.";
    case "checking":
      return `Checking ${UPDATE_HOST}…`;
    case "current":
      return `Up to date. Checked at ${twoDigits(status.checkedAt.getHours())}:${twoDigits(status.checkedAt.getMinutes())}.`;
    case "downloading":
      return `Downloading Tavolk ${status.version}${
        status.total === null ? "…" : `: ${Math.round((status.received / status.total) * 100)}%`
      }`;
    case "ready":
      return status.error === undefined
        ? `Tavolk ${status.version} is ready. Restart to finish updating.`
        : `Could not install: ${status.error}. The verified download is kept; retry after fixing the problem.`;
    case "installing":
      return `Installing Tavolk ${status.version}…`;
    case "error":
      return `Could not update: ${status.message}`;
  }
}
