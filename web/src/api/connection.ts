// The one road to the local server: its address and token, asked of the desktop program once
// per page load and kept. A server that comes back with another port or token reloads the page.
import type { DesktopBridge } from '../desktop/bridge';
import { desktopBridge, errorText } from '../desktop/bridge';
import type { Connection } from '../types';

export type { Connection };

export const lookupTries = 40;
export const lookupDelayMs = 500;

export function baseUrl(c: Connection): string {
  return `http://127.0.0.1:${c.port}`;
}

export function socketUrl(c: Connection): string {
  return `ws://127.0.0.1:${c.port}/ws?token=${encodeURIComponent(c.token)}`;
}

export function isConnection(v: unknown): v is Connection {
  if (typeof v !== 'object' || v === null) return false;
  const c = v as Record<string, unknown>;
  return (
    typeof c.port === 'number' &&
    Number.isInteger(c.port) &&
    c.port >= 0 &&
    c.port <= 65535 &&
    typeof c.token === 'string'
  );
}

export const noConnectionMessage =
  '找不到本地服务的连接信息:请在桌面客户端中打开(开发时需另行提供端口和令牌)';

export interface SidecarOptions {
  bridge?: () => DesktopBridge | undefined;
  sleep?: (ms: number) => Promise<void>;
  reload?: () => void;
  log?: (line: string) => void;
}

// The beginnings of the desktop program's answer while it cannot start the local server, or the
// server it started ended before it was ready; the reason follows. The page shows the whole
// answer where it would say "未连接".
export const cannotStartPrefix = '本地服务无法启动: ';
export const exitedEarlyPrefix = '本地服务启动后立即退出: ';
const startProblemPrefixes = [cannotStartPrefix, exitedEarlyPrefix];

export interface SidecarConnection {
  inDesktop(): boolean;
  lookupConnection(): Promise<Connection>;
  watchSidecarReady(): void;
  // Why the local server cannot be started or ended at once, as the desktop program last said
  // ('' when it did not say so), and its changes.
  problem(): string;
  onProblem(fn: () => void): () => void;
  // The cached connection, if any (for tests and diagnostics).
  cached(): Connection | undefined;
  // Hears every "sidecar-ready" that does not reload the page (the same connection, or one while
  // nothing is cached: a server that came up after the page gave up looking); returns the function
  // that stops listening.
  onSidecarReady(fn: (c: Connection) => void): () => void;
}

export function createSidecarConnection({
  bridge = desktopBridge,
  sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  reload = () => window.location.reload(),
  log = (line) => console.info(line),
}: SidecarOptions = {}): SidecarConnection {
  let cache: Connection | undefined;
  let watching = false;
  const readyListeners = new Set<(c: Connection) => void>();
  let gaveUp = false;
  let problem = '';
  const problemListeners = new Set<() => void>();
  function setProblem(text: string) {
    if (text === problem) return;
    problem = text;
    for (const fn of [...problemListeners]) fn();
  }

  async function lookupConnection(): Promise<Connection> {
    if (cache) return cache;
    const b = bridge();
    if (!b) throw new Error(noConnectionMessage);
    let last = '';
    for (let i = 0; i < lookupTries; i++) {
      try {
        const answer = await b.invoke('get_connection');
        if (cache) return cache; // another lookup filled it meanwhile
        if (isConnection(answer)) {
          cache = { port: answer.port, token: answer.token };
          gaveUp = false;
          setProblem('');
          log(`[connection] ready on port ${cache.port}`);
          return cache;
        }
        last = `unexpected answer ${JSON.stringify(answer)}`;
      } catch (err) {
        last = errorText(err);
        setProblem(startProblemPrefixes.some((p) => last.startsWith(p)) ? last : '');
      }
      await sleep(lookupDelayMs);
      if (cache) return cache;
    }
    gaveUp = true;
    throw new Error(`sidecar 未就绪: ${last}`);
  }

  function watchSidecarReady() {
    const b = bridge();
    if (!b || watching) return;
    watching = true;
    try {
      b.listen('sidecar-ready', (payload) => {
        if (!isConnection(payload)) return;
        if (cache) {
          if (payload.port !== cache.port || payload.token !== cache.token) {
            cache = undefined;
            reload();
            return;
          }
        } else if (gaveUp) {
          // A page that gave up waiting for a server starts afresh with the one that has come.
          reload();
          return;
        }
        for (const fn of [...readyListeners]) {
          try {
            fn({ port: payload.port, token: payload.token });
          } catch {
            // the listener's own fault
          }
        }
      });
    } catch {
      // no events: the connection stays as first looked up
    }
  }

  return {
    inDesktop: () => bridge() !== undefined,
    lookupConnection,
    watchSidecarReady,
    problem: () => problem,
    onProblem: (fn) => {
      problemListeners.add(fn);
      return () => {
        problemListeners.delete(fn);
      };
    },
    cached: () => cache,
    onSidecarReady(fn) {
      readyListeners.add(fn);
      return () => {
        readyListeners.delete(fn);
      };
    },
  };
}

// The page's one connection.
export const sidecar = createSidecarConnection();
export const inDesktop = () => sidecar.inDesktop();
export const lookupConnection = () => sidecar.lookupConnection();
export const watchSidecarReady = () => sidecar.watchSidecarReady();
export const onSidecarReady = (fn: (c: Connection) => void) => sidecar.onSidecarReady(fn);
export const sidecarProblem = () => sidecar.problem();
export const onSidecarProblem = (fn: () => void) => sidecar.onProblem(fn);
