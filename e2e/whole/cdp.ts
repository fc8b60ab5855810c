// The real window's web page, driven over the web engine's remote debugging port on 127.0.0.1
// (open only in a test build asked to, see desktop/src/app/remote_debug.h). The engine is Chromium
// 102 inside Qt, which Playwright cannot attach to (it has no browser contexts to manage), so
// this speaks the protocol itself: script evaluation, real mouse and keyboard input at an
// element's place, screenshots, navigation events.
import WebSocket from 'ws';

export interface Target {
  id: string;
  type: string;
  url: string;
  title: string;
  webSocketDebuggerUrl?: string;
}

export async function targets(port: number): Promise<Target[]> {
  const r = await fetch(`http://127.0.0.1:${port}/json/list`);
  return (await r.json()) as Target[];
}

type Listener = (params: Record<string, unknown>) => void;

// One protocol connection to one page target.
export class Cdp {
  private next = 0;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void; method: string }>();
  private readonly listeners = new Map<string, Set<Listener>>();
  closed = false;

  private constructor(private readonly ws: WebSocket) {
    ws.on('message', (data) => {
      const m = JSON.parse(String(data)) as { id?: number; result?: unknown; error?: { message: string }; method?: string; params?: Record<string, unknown> };
      if (m.id !== undefined) {
        const p = this.pending.get(m.id);
        this.pending.delete(m.id);
        if (!p) return;
        if (m.error) p.reject(new Error(`${p.method}: ${m.error.message}`));
        else p.resolve(m.result);
      } else if (m.method) {
        for (const l of this.listeners.get(m.method) ?? []) l(m.params ?? {});
      }
    });
    ws.on('close', () => {
      this.closed = true;
      for (const p of this.pending.values()) p.reject(new Error(`${p.method}: the connection closed`));
      this.pending.clear();
    });
    ws.on('error', () => {});
  }

  static async connect(url: string): Promise<Cdp> {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    await new Promise<void>((resolve, reject) => {
      ws.once('open', () => resolve());
      ws.once('error', reject);
    });
    return new Cdp(ws);
  }

  send<T = Record<string, unknown>>(method: string, params: Record<string, unknown> = {}): Promise<T> {
    if (this.closed) return Promise.reject(new Error(`${method}: the connection is closed`));
    const id = ++this.next;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(event: string, l: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(l);
    return () => set!.delete(l);
  }

  close(): void {
    this.ws.close();
  }
}

// What the page side of the driver does, sent along with every evaluation (the page may have
// been reloaded since the last one). An element is named the way assistive technology names it:
// aria-label, aria-labelledby, its label, its placeholder, else its text.
const helpers = String.raw`
const H = {
  visible(e) {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  },
  name(e) {
    const label = e.getAttribute('aria-label');
    if (label) return label.trim();
    const by = e.getAttribute('aria-labelledby');
    if (by) return by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ').trim();
    if (e.labels && e.labels.length) return e.labels[0].textContent.trim().replace(/\s+/g, ' ');
    if (e.placeholder) return e.placeholder;
    return (e.textContent ?? '').trim().replace(/\s+/g, ' ');
  },
  matches(text, want) {
    if (want === '*') return true;
    return want.startsWith('/') ? new RegExp(want.slice(1, want.lastIndexOf('/')), want.slice(want.lastIndexOf('/') + 1)).test(text) : text === want;
  },
  kinds: {
    button: 'button,[role=button],a[href],[role=tab],[role=option],[role=menuitem],[role=radio],input[type=radio],input[type=checkbox],[role=checkbox],[role=switch]',
    field: 'input,textarea,select',
    region: 'section,[role=region],[role=dialog],[role=alertdialog],form,[aria-label]',
  },
  // The one element of kind named name inside the element named within ("css:" and a selector:
  // the element it finds), or the document.
  find(kind, name, within) {
    let root = document;
    if (within) {
      root = within.startsWith('css:') ? document.querySelector(within.slice(4)) : H.find('region', within);
      if (!root) return null;
    }
    const all = [...root.querySelectorAll(H.kinds[kind] ?? kind)].filter(
      (e) => H.matches(H.name(e), name) || (e.placeholder && H.matches(e.placeholder, name)),
    );
    return all.find(H.visible) ?? all[0] ?? null;
  },
  text(sel) {
    const e = document.querySelector(sel);
    return e ? e.textContent : null;
  },
};
`;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
  hit: boolean;
}

export class PageDriver {
  loads = 0;
  private stopLoads: () => void = () => {};

  constructor(readonly cdp: Cdp) {}

  static async attach(port: number, pick: (t: Target) => boolean): Promise<PageDriver> {
    const t = (await targets(port)).find((x) => x.type === 'page' && pick(x));
    if (!t?.webSocketDebuggerUrl) throw new Error(`no such page among ${JSON.stringify(await targets(port))}`);
    const d = new PageDriver(await Cdp.connect(t.webSocketDebuggerUrl));
    await d.cdp.send('Page.enable');
    await d.cdp.send('Runtime.enable');
    d.stopLoads = d.cdp.on('Page.loadEventFired', () => d.loads++);
    return d;
  }

  // The value of expr (an expression that may await; H is the helpers), or a thrown Error.
  async eval<T = unknown>(expr: string): Promise<T> {
    const r = await this.cdp.send<{ result: { value?: T }; exceptionDetails?: { text: string; exception?: { description?: string } } }>(
      'Runtime.evaluate',
      { expression: `(async () => { ${helpers}; return (${expr}); })()`, awaitPromise: true, returnByValue: true },
    );
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value as T;
  }

  // Polls expr until it gives a value that is truthy (and returns it); fails after boundMs.
  async waitFor<T = unknown>(expr: string, what: string, boundMs = 30_000): Promise<T> {
    const until = Date.now() + boundMs;
    let last: unknown = null;
    for (;;) {
      try {
        const v = await this.eval<T>(expr);
        if (v) return v;
        last = v;
      } catch (err) {
        last = err; // a page between loads
      }
      if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  hash(): Promise<string> {
    return this.eval<string>('location.hash');
  }

  async go(hash: string): Promise<void> {
    await this.eval(`(location.hash = ${JSON.stringify(hash)}, true)`);
  }

  // Waits for the page marked data-page="name".
  shown(name: string): Promise<unknown> {
    return this.waitFor(`document.querySelector('[data-page=${JSON.stringify(name)}]') !== null`, `page ${name}`);
  }

  // Waits until an element of kind named name can be used (present, shown, enabled).
  async ready(kind: string, name: string, within?: string): Promise<void> {
    const args = [kind, name, within ?? ''].map((a) => JSON.stringify(a)).join(',');
    await this.waitFor(`(() => { const e = H.find(${args}); return e && H.visible(e) && !e.disabled && e.getAttribute('aria-disabled') !== 'true'; })()`, `${kind} "${name}"${within ? ` in "${within}"` : ''}`);
  }

  private async place(kind: string, name: string, within?: string): Promise<Box> {
    const args = [kind, name, within ?? ''].map((a) => JSON.stringify(a)).join(',');
    return this.eval<Box>(`(() => {
      const e = H.find(${args});
      e.scrollIntoView({ block: 'center', inline: 'center' });
      const r = e.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const at = document.elementFromPoint(x, y);
      return { x, y, w: r.width, h: r.height, hit: !!at && (at === e || e.contains(at) || at.contains(e) || (e.labels && [...e.labels].some((l) => l.contains(at)))) };
    })()`);
  }

  // A real click at the element's middle, through the window's input; an element that is not
  // drawn where it lies (a hidden input behind its label) is clicked from script.
  async click(kind: string, name: string, within?: string): Promise<void> {
    await this.ready(kind, name, within);
    const b = await this.place(kind, name, within);
    if (!b.hit || b.w === 0) {
      const args = [kind, name, within ?? ''].map((a) => JSON.stringify(a)).join(',');
      await this.eval(`(H.find(${args}).click(), true)`);
      return;
    }
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: b.x, y: b.y });
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: b.x, y: b.y, button: 'left', clickCount: 1 });
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: b.x, y: b.y, button: 'left', clickCount: 1 });
  }

  // Types text into the field named name (or the one element that kind, a selector, finds when
  // name is "*"), in place of what it held.
  async fill(name: string, text: string, within?: string, kind = 'field'): Promise<void> {
    await this.ready(kind, name, within);
    const args = [kind, name, within ?? ''].map((a) => JSON.stringify(a)).join(',');
    await this.eval(`(() => { const e = H.find(${args}); e.scrollIntoView({ block: 'center' }); e.focus(); e.select?.(); return true; })()`);
    if (text === '') {
      await this.cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 });
      await this.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 });
    } else {
      await this.cdp.send('Input.insertText', { text });
    }
    await this.waitFor(`H.find(${args}).value === ${JSON.stringify(text)}`, `the text of "${name}"`, 5000);
  }

  async png(): Promise<Buffer> {
    const r = await this.cdp.send<{ data: string }>('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(r.data, 'base64');
  }

  close(): void {
    this.stopLoads();
    this.cdp.close();
  }
}
