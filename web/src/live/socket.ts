// The one WebSocket to the local server: every live event to the listeners, the connection's
// ups and downs to the status listeners, and reconnects on the schedule until closed. Only the
// newest socket is ever heard; a replaced or closed one is ignored in every handler.
import type { Connection } from '../types';
import { lookupConnection, socketUrl } from '../api/connection';
import { reconnectDelay } from './reconnect';

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
}

export interface EventSocketDeps {
  lookup?: () => Promise<Connection>;
  open?: (url: string) => SocketLike;
}

export type EventListener = (event: { type?: unknown; payload?: unknown }) => void;
export type StatusListener = (open: boolean) => void;

export class EventSocket {
  ws: SocketLike | null = null;
  closed = false;
  attempts = 0;
  retry: ReturnType<typeof setTimeout> | null = null;
  readonly handlers = new Set<EventListener>();
  readonly statusHandlers = new Set<StatusListener>();
  private connection: Connection | null = null;
  private readonly lookup: () => Promise<Connection>;
  private readonly openSocket: (url: string) => SocketLike;

  constructor({ lookup = lookupConnection, open = (url) => new WebSocket(url) as unknown as SocketLike }: EventSocketDeps = {}) {
    this.lookup = lookup;
    this.openSocket = open;
  }

  onEvent(fn: EventListener): () => void {
    this.handlers.add(fn);
    return () => {
      this.handlers.delete(fn);
    };
  }

  onStatus(fn: StatusListener): () => void {
    this.statusHandlers.add(fn);
    return () => {
      this.statusHandlers.delete(fn);
    };
  }

  // Resolves once the first socket exists; rejects only when the connection lookup fails.
  async connect(): Promise<void> {
    this.closed = false;
    this.connection = await this.lookup();
    this.open();
  }

  close(): void {
    this.closed = true;
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      try {
        ws.close();
      } catch {
        // already gone
      }
    }
  }

  private report(open: boolean) {
    for (const fn of [...this.statusHandlers]) {
      try {
        fn(open);
      } catch {
        // a listener's fault is its own
      }
    }
  }

  private open() {
    this.retry = null;
    if (this.closed || !this.connection) return;
    // Never two sockets at once: a socket still there is dropped before the next one.
    const old = this.ws;
    this.ws = null;
    if (old) {
      try {
        old.close();
      } catch {
        // gone
      }
    }
    let ws: SocketLike;
    try {
      ws = this.openSocket(socketUrl(this.connection));
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.attempts = 0;
      this.report(true);
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      try {
        const event = JSON.parse(String(ev.data)) as { type?: unknown; payload?: unknown };
        for (const fn of [...this.handlers]) fn(event);
      } catch {
        // a malformed frame, or a listener that threw: the rest of this frame is dropped
      }
    };
    ws.onerror = () => {};
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.report(false);
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect() {
    if (this.closed) return;
    const wait = reconnectDelay(this.attempts);
    this.attempts += 1;
    this.retry = setTimeout(() => this.open(), wait);
  }
}
