import { Component, type ReactNode } from "react";
import { errorMessage } from "../backend/errors";

export interface StartupBoundaryProps {
  /** What to draw instead of the interface when drawing it failed. */
  fallback: (message: string) => ReactNode;
  children: ReactNode;
}

interface StartupBoundaryState {
  failure: string | null;
}

/** Turns a failure to draw the interface into the recovery screen: no partial interface. */
export class StartupBoundary extends Component<StartupBoundaryProps, StartupBoundaryState> {
  override state: StartupBoundaryState = { failure: null };

  static getDerivedStateFromError(error: unknown): StartupBoundaryState {
    return { failure: errorMessage(error) };
  }

  override render() {
    return this.state.failure === null ? this.props.children : this.props.fallback(this.state.failure);
  }
}
