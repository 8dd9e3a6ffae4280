// The problem report: the system details it may carry, its body and subject,
// and the mail address that opens it in the user's mail app.

import type { ConnectionConfig } from "../backend/types";
import type { OsInfo } from "../backend/hostCommands";
import { SUPPORT_EMAIL } from "./buildInfo";

const PLATFORM_NAMES: Record<string, string> = { macos: "macOS", windows: "Windows", linux: "Linux" };

export interface ReportFacts {
  version: string | null;
  /** In the host: the OS information, or null when it could not be read. */
  os: OsInfo | null;
  /** In a browser: its user agent (the OS line is then this). */
  userAgent: string | null;
  connections: readonly Pick<ConnectionConfig, "engine">[];
  /** flavor and version of each open session. */
  servers: readonly { flavor: string; version: string }[];
}

export function osLine(os: OsInfo): string {
  return `${PLATFORM_NAMES[os.platform] ?? os.platform} ${os.version} (${os.arch})`;
}

export function reportDetails(facts: ReportFacts): string {
  const lines = [`Tavolk ${facts.version ?? "demo"}`];
  if (facts.userAgent !== null) lines.push(facts.userAgent);
  else if (facts.os !== null) lines.push(osLine(facts.os));
  if (facts.connections.length > 0) {
    const counts = new Map<string, number>();
    for (const { engine } of facts.connections) counts.set(engine, (counts.get(engine) ?? 0) + 1);
    lines.push(`Connections: ${[...counts].map(([engine, count]) => `${engine} ×${count}`).join(", ")}`);
  }
  if (facts.servers.length > 0) {
    const servers = [...new Set(facts.servers.map(({ flavor, version }) => `${flavor} ${version}`))].sort();
    lines.push(`Connected servers: ${servers.join(", ")}`);
  }
  return lines.join("\n");
}

export function reportBody(text: string, details: string | null): string {
  const trimmed = text.trim();
  return details === null ? `${trimmed}\n` : `${trimmed}\n\n---\n${details}\n`;
}

export function reportSubject(version: string | null): string {
  return `Problem report: Tavolk ${version ?? ""}`.trim();
}

export function reportMailto(subject: string, body: string): string {
  return `mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}
