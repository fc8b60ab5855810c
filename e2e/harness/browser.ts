// Debian's Chromium driven by playwright-core, with a fake desktop bridge in every page: the
// page's window.__QUILLON__ answers from handlers in the test (get_connection with the real
// server's hand-shake by default), every call is recorded, and events are sent to the page. The
// bridge stands for a test build of the desktop program, so the page is told, as that build
// tells it, that the test knobs are on (the benches read window.__qnLiveStats).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

export const chromiumPath = process.env.QUILLON_CHROMIUM ?? '/usr/bin/chromium';

export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

// scrollbars: the window's scroll bars take their room, as they do in the desktop program's web
// view (headless, the browser hides them by default).
export async function launchBrowser(options: { width?: number; height?: number; scrollbars?: boolean } = {}): Promise<Browser> {
  const dir = mkdtempSync(join(tmpdir(), 'quillon-web-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    ignoreDefaultArgs: options.scrollbars ? ['--hide-scrollbars'] : undefined,
    viewport: { width: options.width ?? 1280, height: options.height ?? 820 },
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export interface BridgeCall {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

export type BridgeHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

// The test's side of the fake bridge. A handler that throws a string rejects the page's call
// with that text, as the desktop program does.
export class FakeBridge {
  readonly calls: BridgeCall[] = [];
  readonly handlers: Record<string, BridgeHandler>;

  constructor(handlers: Record<string, BridgeHandler> = {}) {
    this.handlers = {
      app_version: () => '1.0.24',
      notification_permission: () => 'granted',
      notification_request_permission: () => 'granted',
      notification_send: () => null,
      ...handlers,
    };
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  async handle(name: string, args: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }> {
    this.calls.push({ name, args, at: Date.now() });
    const h = this.handlers[name];
    if (!h) return { ok: false, error: `command "${name}" is not available yet` };
    try {
      const value = await h(args);
      return { ok: true, value: value === undefined ? null : value };
    } catch (err) {
      return { ok: false, error: typeof err === 'string' ? err : String(err) };
    }
  }

  async install(context: BrowserContext): Promise<void> {
    await context.exposeBinding('__qnFakeBridgeCall', (_source, name: string, args: Record<string, unknown>) =>
      this.handle(name, args ?? {}),
    );
    await context.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      const call = w.__qnFakeBridgeCall as (n: string, a: unknown) => Promise<{ ok: boolean; value?: unknown; error?: string }>;
      const listeners = new Map<string, Set<(p: unknown) => void>>();
      w.__QUILLON_TEST_KNOBS__ = true;
      Object.defineProperty(window, '__QUILLON__', {
        value: Object.freeze({
          invoke: (name: string, args?: Record<string, unknown>) =>
            call(String(name), JSON.parse(JSON.stringify(args ?? {}))).then((r) => {
              if (r.ok) return r.value;
              throw r.error;
            }),
          listen: (event: string, cb: (p: unknown) => void) => {
            let set = listeners.get(event);
            if (!set) listeners.set(event, (set = new Set()));
            set.add(cb);
            return () => set!.delete(cb);
          },
        }),
        configurable: false,
        writable: false,
      });
      w.__qnFakeBridgeEmit = (event: string, payload: unknown) => {
        for (const cb of Array.from(listeners.get(event) ?? [])) {
          try {
            cb(payload);
          } catch (err) {
            console.error(err);
          }
        }
      };
    });
  }

  // Sends a desktop event ("sidecar-ready", ...) to the page.
  async emit(page: Page, event: string, payload: unknown): Promise<void> {
    await page.evaluate(
      ([e, p]) => (window as unknown as { __qnFakeBridgeEmit: (e: string, p: unknown) => void }).__qnFakeBridgeEmit(e, p),
      [event, payload] as const,
    );
  }
}

// The page's uncaught errors and console errors, for the tests to check that none came. The
// browser's own lines about failed requests and sockets (an answer of 401, a server that is
// down) are the network's doing, not the page's, and are left out.
const networkNoise = /^Failed to load resource|^WebSocket connection to .* failed/;

export function watchPageErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !networkNoise.test(m.text())) errors.push(`console: ${m.text()}`);
  });
  return errors;
}
