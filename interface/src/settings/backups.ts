import type { BackupReason, BackupSummary } from "../backend/types";

export const REASON_LABELS: Record<BackupReason, string> = {
  pre_upgrade: "Before upgrade",
  before_update: "Before update",
  manual: "Manual backup",
  before_restore: "Before restore",
};

/** Kilobytes rounded up, never below 1, grouped the local way. */
export function backupSize(bytes: number): string {
  return `${Math.max(1, Math.ceil(bytes / 1024)).toLocaleString()} KB`;
}

export function backupLine(backup: BackupSummary): string {
  const version = backup.source_version === null ? "Before version tracking" : `v${backup.source_version}`;
  return `${new Date(backup.created_at).toLocaleString()} · ${version} · ${backupSize(backup.bytes)}`;
}

export const RECENT_BACKUPS = 5;
