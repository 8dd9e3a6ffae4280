import { lazy, type ComponentType } from "react";

// Every module the interface fetches on first use, so that tests can load them
// all before they render: a screen that waits for its chunk then waits for
// nothing but its own work, however slowly the machine transforms modules.
const loaders = new Set<() => Promise<unknown>>();

/**
 * Registers a module that is fetched on first use. The loader it answers keeps
 * what loaded, so later uses take no new import (whose resolution in a test
 * runner goes through a busy process); a failed load is tried again next time.
 */
export function lazyModule<T>(load: () => Promise<T>): () => Promise<T> {
  let loaded: { value: T } | undefined;
  const once = async () => {
    if (loaded === undefined) loaded = { value: await load() };
    return loaded.value;
  };
  loaders.add(once);
  return once;
}

/**
 * A component whose module is fetched the first time it renders, so the
 * start-up bundle holds only what the first screen needs. Render it inside a
 * Suspense boundary.
 */
export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>) {
  const loadModule = lazyModule(load);
  return lazy(async () => ({ default: await loadModule() }));
}

/**
 * Loads every module registered so far, then those the loaded modules
 * registered, until none is left. A module that fails to load is left to fail
 * where it is used.
 */
export async function loadLazyModules(): Promise<void> {
  const loaded = new Set<() => Promise<unknown>>();
  for (;;) {
    const pending = [...loaders].filter((load) => !loaded.has(load));
    if (pending.length === 0) return;
    for (const load of pending) loaded.add(load);
    await Promise.allSettled(pending.map((load) => load()));
  }
}
