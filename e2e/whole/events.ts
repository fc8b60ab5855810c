// What a harness hears from the server: its WebSocket's events, kept in order of arrival, with a
// wait for the next of a type.
import WebSocket from 'ws';

// The server's live events, from its WebSocket, each with the wall-clock time it arrived (ms
// since the epoch, to the microsecond: comparable with a page's performance.timeOrigin + now).
export class Events {
  readonly all: { type: string; payload: Record<string, unknown>; at: number }[] = [];
  private ws: WebSocket | null = null;
  private waiters = new Set<() => void>();

  async open(port: number, token: string): Promise<void> {
    this.ws?.close();
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
    ws.on('message', (d) => {
      const at = performance.timeOrigin + performance.now();
      this.all.push({ ...(JSON.parse(String(d)) as { type: string; payload: Record<string, unknown> }), at });
      for (const w of [...this.waiters]) w();
    });
    ws.on('error', () => {});
    await new Promise<void>((resolve, reject) => {
      ws.once('open', () => resolve());
      ws.once('error', reject);
    });
    this.ws = ws;
  }

  // The first event of the type from index since on, as soon as it arrives (no polling).
  next(type: string, since: number, boundMs = 20_000): Promise<{ type: string; payload: Record<string, unknown>; at: number }> {
    return new Promise((resolve, reject) => {
      const check = () => {
        const e = this.all.slice(since).find((x) => x.type === type);
        if (!e) return;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve(e);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`timed out waiting for the event "${type}"`));
      }, boundMs);
      this.waiters.add(check);
      check();
    });
  }

  sentences(since = 0): string[] {
    return this.all.slice(since).filter((e) => e.type === 'speaking.sentence').map((e) => String(e.payload.text ?? ''));
  }

  close(): void {
    this.ws?.close();
  }
}
