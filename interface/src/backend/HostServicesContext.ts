import { createContext, useContext } from "react";
import type { HostServices } from "./hostServices";

export const HostServicesContext = createContext<HostServices | null>(null);

/** The host services that App provides to every screen. */
export function useHostServices(): HostServices {
  const services = useContext(HostServicesContext);
  if (services === null) throw new Error("useHostServices outside App");
  return services;
}
