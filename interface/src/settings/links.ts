// External links: in the host the desktop opens them; in a browser a new
// window without access to this page. A link's own navigation never runs.

import type { MouseEvent } from "react";
import type { HostServices } from "../backend/hostServices";

export function openExternal(host: Pick<HostServices, "inHost" | "openUrl">, address: string): void {
  if (host.inHost && host.openUrl !== undefined) {
    host.openUrl(address).catch((error: unknown) => {
      console.warn("Could not open", address, error);
    });
    return;
  }
  window.open(address, "_blank", "noopener,noreferrer");
}

export function externalLinkHandler(host: Pick<HostServices, "inHost" | "openUrl">, address: string) {
  return (event: MouseEvent) => {
    event.preventDefault();
    openExternal(host, address);
  };
}
