import { useCallback, useEffect, useState } from "react";
import type { BackendClient } from "./backend/BackendClient";
import { HostServicesContext } from "./backend/HostServicesContext";
import type { HostServices } from "./backend/hostServices";
import { StartupBoundary } from "./components/StartupBoundary";
import { StartupRecoveryScreen } from "./components/StartupRecoveryScreen";
import { lazyModule } from "./frame/lazyComponent";
import { SettingsProvider } from "./settings/SettingsProvider";
import { errorMessage } from "./backend/errors";
import { startInterface, type StartupOutcome } from "./state/startup";

type Frame = typeof import("./components/MainFrame").MainFrame;

const loadMainFrame = lazyModule(() => import("./components/MainFrame"));

export interface AppProps {
  client: BackendClient;
  host: HostServices;
  storage: Storage;
  /** The first handshake when the page started it before the interface's code loaded. */
  started?: Promise<StartupOutcome>;
}

/**
 * Runs the start-up handshake, then draws the interface or, when start-up
 * failed, the recovery screen. Nothing is drawn while the handshake runs.
 */
export function App({ client, host, storage, started: firstStart }: AppProps) {
  const [attempt, setAttempt] = useState(0);
  const [outcome, setOutcome] = useState<StartupOutcome | null>(null);
  const [MainFrame, setMainFrame] = useState<Frame | null>(null);
  const { inHost } = host;

  useEffect(() => {
    let current = true;
    // The handshake's request goes first; the frame's code is fetched and run while the
    // back end answers it. "Try again" always runs a handshake of its own.
    const started =
      attempt === 0 && firstStart !== undefined ? firstStart : startInterface({ client, inHost, storage });
    const frame = loadMainFrame().then(
      (module) => ({ component: module.MainFrame }),
      (failure: unknown) => ({ failure }),
    );
    void Promise.all([started, frame]).then(([result, loaded]) => {
      if (!current) return;
      if ("component" in loaded) setMainFrame(() => loaded.component);
      setOutcome(
        result.kind === "ready" && "failure" in loaded
          ? { kind: "recovery", message: errorMessage(loaded.failure), canRollback: result.canRollback }
          : result,
      );
    });
    return () => {
      current = false;
    };
  }, [attempt, client, inHost, storage, firstStart]);

  const tryAgain = useCallback(() => {
    setOutcome(null);
    setAttempt((count) => count + 1);
  }, []);

  if (outcome === null) return null;

  // The recovery screen takes the chosen theme too: the theme lives in the page's own storage.
  const recoveryScreen = (message: string) => (
    <SettingsProvider storage={storage} setWindowTheme={host.setWindowTheme}>
      <StartupRecoveryScreen
        key={attempt}
        message={message}
        canRollback={outcome.canRollback}
        client={client}
        storage={storage}
        restart={host.restart}
        onTryAgain={tryAgain}
      />
    </SettingsProvider>
  );

  return (
    <HostServicesContext value={host}>
      {outcome.kind === "recovery"
        ? recoveryScreen(outcome.message)
        : MainFrame !== null && (
            <StartupBoundary key={attempt} fallback={recoveryScreen}>
              <SettingsProvider storage={storage} setWindowTheme={host.setWindowTheme}>
                <MainFrame client={client} storage={storage} />
              </SettingsProvider>
            </StartupBoundary>
          )}
    </HostServicesContext>
  );
}
