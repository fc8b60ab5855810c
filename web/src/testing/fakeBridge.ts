// A stand-in for the desktop program's page bridge, with exactly its shape: commands answer
// from handlers (a thrown string becomes the rejection, as the desktop program rejects with its
// error text); events are sent with emit.
import type { DesktopBridge } from '../desktop/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge extends DesktopBridge {
  calls: { name: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function fakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: FakeBridge['calls'] = [];
  return {
    calls,
    invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ name, args });
      const handler = handlers[name];
      if (!handler) return Promise.reject(`unknown command "${name}"`);
      try {
        return Promise.resolve(handler(args) as T);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen<T>(event: string, callback: (payload: T) => void) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const cb = callback as (payload: unknown) => void;
      set.add(cb);
      return () => {
        set.delete(cb);
      };
    },
    emit(event, payload) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
}
