// The main frame's in-memory state of every saved connection: the list, the
// open sessions, connect progress and failures, pending host keys, flavours
// and the view chosen per connection, with the operations the screens call.

import { useCallback, useMemo, useRef, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage, hostKeyOf } from "../backend/errors";
import type { ConnectionConfig, HostKey, SessionInfo } from "../backend/types";
import { readFlavors, storeFlavor, type FlavorMap } from "../model/flavors";
import { connectionWasLost } from "../model/status";

export type ConnectionsClient = Pick<BackendClient, "listConnections" | "connect" | "disconnect" | "deleteConnection">;

type IdMap<T> = Readonly<Record<string, T>>;

function without<T>(map: IdMap<T>, id: string): Record<string, T> {
  const { [id]: _dropped, ...rest } = map;
  return rest;
}

export interface ConnectionsState {
  connections: ConnectionConfig[];
  sessions: IdMap<SessionInfo>;
  /** The text of each connection's last connect failure; "" while connecting. */
  errors: IdMap<string>;
  hostKeys: IdMap<HostKey>;
  flavors: FlavorMap;
  connecting: IdMap<boolean>;
  views: IdMap<string>;
  /** The failure of the last list load; it stays until the page reloads. */
  toast: string | null;
}

export interface ConnectionsOperations {
  /** Loads the list; a failure goes to the toast and resolves to null. */
  reloadList: () => Promise<ConnectionConfig[] | null>;
  /**
   * Puts a configuration the back end answered a save with into the list, in
   * place of the one of its id or after the others, until the next list load
   * says otherwise: a list that fails to load then still shows it.
   */
  keepSaved: (config: ConnectionConfig) => void;
  /** Opens a session unless one is open or opening. */
  connect: (id: string) => void;
  /** Closes the session; a failure is the caller's to show. */
  disconnect: (id: string) => Promise<void>;
  connectAll: () => void;
  chooseView: (id: string, view: string) => void;
  /** Drops what the frame knows of a session, also one still opening. */
  forgetSession: (id: string) => void;
  /** Deletes the saved connection; a failure is the caller's to show. */
  deleteConnection: (id: string) => Promise<void>;
  /**
   * Runs a request of an open session. When it fails because the connection
   * to the server was lost, the session is no longer shown as connected: the
   * failure becomes the connection's error and a connect (Retry) goes to the
   * back end again. The failure is passed on either way.
   */
  watchSession: <T>(id: string, request: () => Promise<T>) => Promise<T>;
}

export function useConnections(client: ConnectionsClient, storage: Storage): [ConnectionsState, ConnectionsOperations] {
  const [connections, setConnections] = useState<ConnectionConfig[]>([]);
  const [sessions, setSessions] = useState<IdMap<SessionInfo>>({});
  const [errors, setErrors] = useState<IdMap<string>>({});
  const [hostKeys, setHostKeys] = useState<IdMap<HostKey>>({});
  const [flavors, setFlavors] = useState<FlavorMap>(() => readFlavors(storage));
  const [connecting, setConnecting] = useState<IdMap<boolean>>({});
  const [views, setViews] = useState<IdMap<string>>({});
  const [toast, setToast] = useState<string | null>(null);

  // Guards read synchronously: two clicks in one frame must see the first
  // connect before React has drawn it.
  const running = useRef(new Set<string>());
  const open = useRef(new Set<string>());
  // Bumped whenever a session is forgotten, so a connect that was already on
  // its way cannot bring back a session the frame has let go of.
  const generations = useRef(new Map<string, number>());
  const list = useRef<ConnectionConfig[]>([]);
  const chosenViews = useRef<Record<string, string>>({});

  const reloadList = useCallback(async () => {
    try {
      const loaded = await client.listConnections();
      list.current = loaded;
      setConnections(loaded);
      return loaded;
    } catch (failure) {
      setToast(errorMessage(failure));
      return null;
    }
  }, [client]);

  const keepSaved = useCallback((config: ConnectionConfig) => {
    const known = list.current.some((each) => each.id === config.id);
    list.current = known ? list.current.map((each) => (each.id === config.id ? config : each)) : [...list.current, config];
    setConnections(list.current);
  }, []);

  const connect = useCallback(
    (id: string) => {
      if (running.current.has(id) || open.current.has(id)) return;
      running.current.add(id);
      const generation = generations.current.get(id) ?? 0;
      const current = () => (generations.current.get(id) ?? 0) === generation;
      setConnecting((map) => ({ ...map, [id]: true }));
      setErrors((map) => ({ ...map, [id]: "" }));
      client
        .connect(id)
        .then(
          (session) => {
            if (!current()) return;
            open.current.add(id);
            setSessions((map) => ({ ...map, [id]: session }));
            const flavor = session.server.flavor;
            setFlavors((map) => ({ ...map, [id]: flavor }));
            storeFlavor(storage, id, flavor);
            const view = chosenViews.current[id] ?? session.views[0]?.id ?? "overview";
            chosenViews.current[id] = view;
            setViews((map) => ({ ...map, [id]: view }));
            setHostKeys((map) => without(map, id));
          },
          (failure: unknown) => {
            if (!current()) return;
            setErrors((map) => ({ ...map, [id]: errorMessage(failure) }));
            const key = hostKeyOf(failure);
            setHostKeys((map) => (key === undefined ? without(map, id) : { ...map, [id]: key }));
          },
        )
        .finally(() => {
          if (!current()) return;
          running.current.delete(id);
          setConnecting((map) => ({ ...map, [id]: false }));
        });
    },
    [client, storage],
  );

  const forgetSession = useCallback((id: string) => {
    generations.current.set(id, (generations.current.get(id) ?? 0) + 1);
    running.current.delete(id);
    open.current.delete(id);
    setSessions((map) => without(map, id));
    setConnecting((map) => without(map, id));
  }, []);

  const watchSession = useCallback(<T,>(id: string, request: () => Promise<T>): Promise<T> => {
    const generation = generations.current.get(id) ?? 0;
    return request().catch((failure: unknown) => {
      const message = errorMessage(failure);
      // Only the session the request was made for: a late failure of a
      // request sent before a reconnect says nothing about the new session.
      if (connectionWasLost(message) && open.current.has(id) && (generations.current.get(id) ?? 0) === generation) {
        generations.current.set(id, generation + 1);
        open.current.delete(id);
        setSessions((map) => without(map, id));
        setErrors((map) => ({ ...map, [id]: message }));
      }
      throw failure;
    });
  }, []);

  const disconnect = useCallback(
    async (id: string) => {
      await client.disconnect(id);
      open.current.delete(id);
      setSessions((map) => without(map, id));
    },
    [client],
  );

  const connectAll = useCallback(() => {
    for (const config of list.current) connect(config.id);
  }, [connect]);

  const chooseView = useCallback((id: string, view: string) => {
    chosenViews.current[id] = view;
    setViews((map) => ({ ...map, [id]: view }));
  }, []);

  const deleteConnection = useCallback(
    async (id: string) => {
      await client.deleteConnection(id);
      forgetSession(id);
    },
    [client, forgetSession],
  );

  const operations = useMemo(
    () => ({ reloadList, keepSaved, connect, disconnect, connectAll, chooseView, forgetSession, deleteConnection, watchSession }),
    [reloadList, keepSaved, connect, disconnect, connectAll, chooseView, forgetSession, deleteConnection, watchSession],
  );
  return [{ connections, sessions, errors, hostKeys, flavors, connecting, views, toast }, operations];
}
