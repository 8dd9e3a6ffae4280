import { useCallback, useEffect, useState } from "react";
import type { BackendClient } from "./backend/BackendClient";
import { HostServicesContext } from "./backend/HostServicesContext";
import type { HostServices } from "./backend/hostServices";
import { MainFrame } from "./components/MainFrame";
import { StartupBoundary } from "./components/StartupBoundary";
import { StartupRecoveryScreen } from "./components/StartupRecoveryScreen";
import { SettingsProvider } from "./settings/SettingsProvider";
import { startInterface, type StartupOutcome } from "./state/startup";

export interface AppProps {
  client: BackendClient;
  host: HostServices;
  storage: Storage;
}

/**
 * Runs the start-up handshake, then draws the interface or, when start-up
 * failed, the recovery screen. Nothing is drawn while the handshake runs.
 */
export function App({ client, host, storage }: AppProps) {
  const [attempt, setAttempt] = useState(0);
  const [outcome, setOutcome] = useState<StartupOutcome | null>(null);
  const { inHost } = host;

  useEffect(() => {
    let current = true;
    void startInterface({ client, inHost, storage }).then((result) => {
      if (current) setOutcome(result);
    });
    return () => {
      current = false;
    };
  }, [attempt, client, inHost, storage]);

  const tryAgain = useCallback(() => {
    setOutcome(null);
    setAttempt((count) => count + 1);
  }, []);

  if (outcome === null) return null;

  const recoveryScreen = (message: string) => (
    <StartupRecoveryScreen
      key={attempt}
      message={message}
      canRollback={outcome.canRollback}
      client={client}
      storage={storage}
      restart={host.restart}
      onTryAgain={tryAgain}
    />
  );

  return (
    <HostServicesContext value={host}>
      {outcome.kind === "recovery" ? (
        recoveryScreen(outcome.message)
      ) : (
        <StartupBoundary key={attempt} fallback={recoveryScreen}>
          <SettingsProvider storage={storage} setWindowTheme={host.setWindowTheme}>
            <MainFrame client={client} storage={storage} />
          </SettingsProvider>
        </StartupBoundary>
      )}
    </HostServicesContext>
  );
}
