import { lazy, type ComponentType } from "react";

/**
 * A component whose module is fetched the first time it renders, so the
 * start-up bundle holds only what the first screen needs. Render it inside a
 * Suspense boundary.
 */
export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>) {
  return lazy(async () => ({ default: await load() }));
}
