import { ExternalLink, Monitor, Moon, Sun } from "lucide-react";
import { useId, type ReactNode } from "react";
import { useHostServices } from "../backend/HostServicesContext";
import { focusReturn } from "../frame/focusRecovery";
import type { AutoConnect, RefreshSeconds, StartupScreen, ThemeSetting } from "../state/interfaceSettings";
import { BackupsSection, type BackupsClient } from "./BackupsSection";
import { DOCUMENTATION_URL, SUPPORT_EMAIL, WEBSITE_DOMAIN, WEBSITE_URL } from "./buildInfo";
import { externalLinkHandler } from "./links";
import { PrivacySection, type PrivacyClient } from "./PrivacySection";
import { Segmented, SettingsRow, type SegmentedOption } from "./SettingsRow";
import { useSettings } from "./useSettings";

export type SettingsClient = BackupsClient & PrivacyClient;

/** A miniature window in a theme's own colours (System: light and dark side by side), whatever the current theme. */
function ThemePreview({ theme }: { theme: ThemeSetting }) {
  return (
    <span className={`theme-preview ${theme}`} aria-hidden="true">
      <span className="theme-preview-sidebar" />
      <span className="theme-preview-card" />
    </span>
  );
}

const THEMES: readonly SegmentedOption<ThemeSetting>[] = [
  { value: "system", label: "System", icon: <Monitor aria-hidden="true" size={14} />, preview: <ThemePreview theme="system" /> },
  { value: "light", label: "Light", icon: <Sun aria-hidden="true" size={14} />, preview: <ThemePreview theme="light" /> },
  { value: "dark", label: "Dark", icon: <Moon aria-hidden="true" size={14} />, preview: <ThemePreview theme="dark" /> },
];
const REFRESH: readonly SegmentedOption<RefreshSeconds>[] = [
  { value: 2, label: "2 s" },
  { value: 5, label: "5 s" },
  { value: 10, label: "10 s" },
  { value: 30, label: "30 s" },
  { value: 0, label: "Manual" },
];
const STARTUP: readonly SegmentedOption<StartupScreen>[] = [
  { value: "dashboard", label: "Dashboard" },
  { value: "last", label: "Last connection" },
];
const AUTO_CONNECT: readonly SegmentedOption<AutoConnect>[] = [
  { value: "none", label: "None" },
  { value: "safe", label: "All except production" },
  { value: "all", label: "All" },
];
const AUTO_UPDATE: readonly SegmentedOption<boolean>[] = [
  { value: true, label: "On" },
  { value: false, label: "Off" },
];

export const SHORTCUTS: readonly (readonly [string, string])[] = [
  ["⌘ K", "Search connections, views and actions"],
  ["⌘ N", "New connection"],
  ["⌘ ,", "Settings"],
  ["⌘ 1", "Dashboard"],
  ["⌘ R", "Refresh the current view"],
  ["Shift F10", "Open the context menu for the focused control"],
  ["Esc", "Close a menu, dialog or clear a filter"],
];

export interface SettingsScreenProps {
  client: SettingsClient;
  storage: Storage;
  /** The running version; null while it has not arrived (and always in a browser). */
  version: string | null;
  /** The update status text and the update button. */
  updateHint: string;
  updateControl: ReactNode;
  onShowWhatsNew: () => void;
  onReport: () => void;
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="settings-section" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {children}
    </section>
  );
}

/** The one page of preferences; every change takes effect at once. */
export function SettingsScreen({
  client,
  storage,
  version,
  updateHint,
  updateControl,
  onShowWhatsNew,
  onReport,
}: SettingsScreenProps) {
  const host = useHostServices();
  const { settings, updateSettings } = useSettings();
  const versionLabel = host.inHost ? (version ?? "…") : "demo";
  const headingId = useId();

  return (
    // A control that disables itself while it works (Check for updates, the sharing switch) gives focus to the heading.
    <section className="settings-screen" {...focusReturn(headingId)}>
      <h1 id={headingId} tabIndex={-1}>
        Settings
      </h1>
      <Section id="settings-updates" title="Updates">
        <SettingsRow label={`Tavolk ${versionLabel}`} hint={updateHint}>
          {updateControl}
        </SettingsRow>
        <SettingsRow
          label="Check automatically"
          hint="Looks for a new version at launch and every few hours, and downloads it. Tavolk asks before restarting."
        >
          <Segmented
            label="Check automatically"
            options={AUTO_UPDATE}
            value={settings.autoUpdate}
            onChange={(autoUpdate) => {
              updateSettings({ autoUpdate });
            }}
          />
        </SettingsRow>
      </Section>
      <Section id="settings-help" title="Help">
        <SettingsRow label="What's new" hint="The changes in each version of Tavolk.">
          <button type="button" onClick={onShowWhatsNew}>
            Show changes
          </button>
        </SettingsRow>
        <SettingsRow
          label="Report a problem"
          hint="Writes an email to the Tavolk team. You read it in your mail app before it is sent."
        >
          <button type="button" onClick={onReport}>
            Report…
          </button>
        </SettingsRow>
        <SettingsRow label="Documentation" hint="Connections, views, Safe Mode and SSH, explained.">
          <a href={DOCUMENTATION_URL} onClick={externalLinkHandler(host, DOCUMENTATION_URL)}>
            {DOCUMENTATION_URL} <ExternalLink aria-hidden="true" size={12} />
          </a>
        </SettingsRow>
      </Section>
      <Section id="settings-appearance" title="Appearance">
        <SettingsRow label="Theme" hint="System follows the appearance setting of your operating system.">
          <Segmented
            label="Theme"
            options={THEMES}
            value={settings.theme}
            onChange={(theme) => {
              updateSettings({ theme });
            }}
          />
        </SettingsRow>
      </Section>
      <Section id="settings-data" title="Data">
        <SettingsRow
          label="Refresh views every"
          hint="Queries refreshes every 10 seconds at most. With Manual, use the refresh button or ⌘ R."
        >
          <Segmented
            label="Refresh views every"
            options={REFRESH}
            value={settings.refreshSeconds}
            onChange={(refreshSeconds) => {
              updateSettings({ refreshSeconds });
            }}
          />
        </SettingsRow>
      </Section>
      <Section id="settings-launch" title="On launch">
        <SettingsRow label="Open" hint="Where Tavolk starts.">
          <Segmented
            label="Open"
            options={STARTUP}
            value={settings.startup}
            onChange={(startup) => {
              updateSettings({ startup });
            }}
          />
        </SettingsRow>
        <SettingsRow
          label="Connect automatically"
          hint="Production servers are only connected when you open them, unless you choose All."
        >
          <Segmented
            label="Connect automatically"
            options={AUTO_CONNECT}
            value={settings.autoConnect}
            onChange={(autoConnect) => {
              updateSettings({ autoConnect });
            }}
          />
        </SettingsRow>
      </Section>
      <BackupsSection client={client} storage={storage} host={host} />
      <PrivacySection client={client} inHost={host.inHost} />
      <Section id="settings-security" title="Security">
        <SettingsRow
          label="Passwords"
          hint="Passwords are kept in your system's credential store (the Secret Service keyring), never in the connections file."
        />
        <SettingsRow
          label="Production Safe Mode"
          hint="New production connections start in Safe Mode: Tavolk only reads from them."
        />
      </Section>
      <Section id="settings-shortcuts" title="Keyboard shortcuts">
        <dl className="shortcut-list">
          {SHORTCUTS.map(([keys, description]) => (
            <div key={keys} className="shortcut">
              <dt>
                <kbd>{keys}</kbd>
              </dt>
              <dd>{description}</dd>
            </div>
          ))}
        </dl>
      </Section>
      <Section id="settings-about" title="About">
        <SettingsRow label="Website">
          <a href={WEBSITE_URL} onClick={externalLinkHandler(host, WEBSITE_URL)}>
            {WEBSITE_DOMAIN}
          </a>
        </SettingsRow>
        <SettingsRow label="Contact">
          <a href={`mailto:${SUPPORT_EMAIL}`} onClick={externalLinkHandler(host, `mailto:${SUPPORT_EMAIL}`)}>
            {SUPPORT_EMAIL}
          </a>
        </SettingsRow>
      </Section>
    </section>
  );
}
