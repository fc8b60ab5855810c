// The local server's address and token as the desktop program answers them: get_connection
// until it answers, then every "sidecar-ready" event (a server started again comes back with a
// new port and token).
import { errorText, type DesktopBridge } from '../desktop/bridge';

export interface Connection {
  port: number;
  token: string;
}

export type ConnectionState =
  | { kind: 'waiting' }
  | { kind: 'ready'; connection: Connection }
  | { kind: 'failed'; message: string };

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

export interface WatchOptions {
  tries?: number;
  delayMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Reports the connection to onState until the returned function is called: 'waiting' at once,
// 'ready' when get_connection answers (asked up to `tries` times, `delayMs` apart) and at every
// "sidecar-ready", 'failed' with the last error when every try failed and no event came.
export function watchConnection(
  bridge: DesktopBridge,
  onState: (state: ConnectionState) => void,
  { tries = 40, delayMs = 500, sleep = defaultSleep }: WatchOptions = {},
): () => void {
  let stopped = false;
  let heard = false;
  const ready = (v: unknown) => {
    if (stopped || !isConnection(v)) return;
    heard = true;
    onState({ kind: 'ready', connection: { port: v.port, token: v.token } });
  };
  const unlisten = bridge.listen('sidecar-ready', ready);
  onState({ kind: 'waiting' });

  void (async () => {
    let last = '';
    for (let i = 0; i < tries && !stopped && !heard; i++) {
      if (i > 0) await sleep(delayMs);
      if (stopped || heard) return;
      try {
        const answer = await bridge.invoke('get_connection');
        if (isConnection(answer)) {
          ready(answer);
          return;
        }
        last = `unexpected answer: ${JSON.stringify(answer)}`;
      } catch (err) {
        last = errorText(err);
      }
    }
    if (!stopped && !heard) onState({ kind: 'failed', message: last });
  })();

  return () => {
    stopped = true;
    unlisten();
  };
}
