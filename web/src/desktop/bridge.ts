// The desktop program's page bridge. Inside the desktop program a script defines
// window.__QUILLON__ before any script of the page runs; in a plain browser it is absent.
//
// invoke(name, args) calls a command of the desktop program by name and resolves with its JSON
// answer, or rejects with the command's error text (a string). Calls made before the bridge has
// connected wait for it. listen(event, callback) hears an event of the desktop program
// ("sidecar-ready", ...) and returns the function that stops listening.
export interface DesktopBridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, callback: (payload: T) => void): () => void;
}

declare global {
  interface Window {
    __QUILLON__?: DesktopBridge;
  }
}

export function desktopBridge(): DesktopBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUILLON__;
}

// True when the page runs inside the desktop program: the bridge exists.
export function inDesktop(): boolean {
  return desktopBridge() !== undefined;
}

// The text of a rejected call: commands reject with their error text, other failures with an
// Error (or anything else a script threw).
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
