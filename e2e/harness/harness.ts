// One world for an end-to-end test of the web UI: the built UI served on 127.0.0.1, the real
// quillon-server in a home of its own with the maker's cloud, the model and speech faked, and
// Chromium with a fake desktop bridge standing in for the desktop program. The bridge acts as
// the desktop program does: get_connection answers the running server's hand-shake (or
// "sidecar 尚未就绪" while none runs), stop_sidecar ends the server for good, app_relaunch
// starts a new server on the same home and loads the page again, as a new copy of the program
// would; restartServer is the supervisor starting a server that ended, with "sidecar-ready".
import type { Locator, Page } from 'playwright-core';
import { FakeBridge, launchBrowser, watchPageErrors, type Browser, type BridgeHandler } from './browser';
import { cloudPassword, cloudPhone, FakeCloud, FakeModel, FakeSpeech } from './fakes';
import { eventually, Home, ServerProcess } from './server';
import { serveUI, type ServedUI } from './ui';

export * from './browser';
export * from './fakes';
export * from './server';
export * from './ui';

export interface WorldOptions {
  // Settings on top of the fakes' (written before the first start).
  config?: Record<string, unknown>;
  // Bridge commands answered differently.
  handlers?: Record<string, BridgeHandler>;
  // The server starts only when the test says so (startServer).
  deferServer?: boolean;
  width?: number;
  height?: number;
  // The window's scroll bars take their room (as in the desktop program).
  scrollbars?: boolean;
}

export class World {
  readonly home = new Home();
  readonly cloud = new FakeCloud();
  readonly model = new FakeModel();
  readonly speech = new FakeSpeech();
  ui!: ServedUI;
  browser!: Browser;
  page!: Page;
  bridge!: FakeBridge;
  server: ServerProcess | null = null;
  // Every server this world started, the ended ones too.
  readonly servers: ServerProcess[] = [];
  pageErrors: string[] = [];
  relaunches = 0;
  // A relaunch asked for and not yet done, and whether the world has closed: a relaunch that
  // came just before the close must not start a server after it (nothing would end that one).
  private relaunching: Promise<void> = Promise.resolve();
  private closed = false;

  static async create(options: WorldOptions = {}): Promise<World> {
    const w = new World();
    await w.setUp(options);
    return w;
  }

  private async setUp(options: WorldOptions) {
    await Promise.all([this.cloud.start(), this.model.start(), this.speech.start()]);
    this.home.writeConfig(this.model, options.config);
    this.ui = await serveUI();
    if (!options.deferServer) await this.startServer();
    this.bridge = new FakeBridge({
      get_connection: () => {
        if (!this.server || this.server.exited) throw 'sidecar 尚未就绪';
        return this.server.connection;
      },
      stop_sidecar: async () => {
        await this.server?.kill();
        this.server = null;
        return null;
      },
      app_relaunch: () => {
        this.relaunches++;
        this.relaunching = new Promise<void>((r) => setTimeout(r, 0)).then(() => this.relaunch());
        return null;
      },
      ...options.handlers,
    });
    this.browser = await launchBrowser({ width: options.width, height: options.height, scrollbars: options.scrollbars });
    await this.bridge.install(this.browser.context);
    this.page = this.browser.context.pages()[0] ?? (await this.browser.context.newPage());
    this.pageErrors = watchPageErrors(this.page);
  }

  async startServer(env: Record<string, string> = {}): Promise<ServerProcess> {
    const s = await ServerProcess.start({ home: this.home, cloudUrl: this.cloud.url, speech: this.speech, env });
    this.server = s;
    this.servers.push(s);
    return s;
  }

  // What a new copy of the program does: a new server, then the page loaded afresh.
  private async relaunch() {
    if (this.closed) return;
    await this.startServer();
    await this.page.goto(this.ui.url).catch(() => {});
  }

  // The supervisor: the server ended (killed here), a new one starts and the page hears of it.
  async restartServer(): Promise<ServerProcess> {
    await this.server?.kill();
    const s = await this.startServer();
    await this.bridge.emit(this.page, 'sidecar-ready', s.connection);
    return s;
  }

  async open(hash = '#/'): Promise<void> {
    await this.page.goto(this.ui.url + hash);
  }

  get api(): ServerProcess {
    if (!this.server) throw new Error('no server runs');
    return this.server;
  }

  async close(): Promise<void> {
    this.closed = true;
    await this.relaunching.catch(() => {});
    await this.browser?.close();
    await Promise.all(this.servers.map((s) => s.kill()));
    await this.ui?.close();
    await Promise.all([this.cloud.stop(), this.model.stop(), this.speech.stop()]);
    this.home.remove();
  }
}

// A world signed in to the account, its server then started anew on the account's own records,
// as the program does after a sign-in. A world that got no further is closed again.
export async function signedIn(options: WorldOptions = {}): Promise<World> {
  const world = await World.create(options);
  try {
    const login = await world.api.call('POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword });
    if (login.status !== 200) throw new Error(`sign-in: ${login.text}`);
    await world.server!.kill();
    await world.startServer();
    return world;
  } catch (e) {
    await world.close();
    throw e;
  }
}

export interface Shop {
  room: string;
  products: string[];
  host: string;
}

// A shop ready to go live: two products, one enabled host, a room with both, scripts written
// by the fake model.
export async function makeShop(s: ServerProcess): Promise<Shop> {
  const p1 = await s.call<{ id: string }>('POST', '/api/products', {
    title: '保温杯',
    sellingPoints: '保温十二小时',
    price: '39.9',
    notes: '',
    image: 'https://img.example/cup.png',
  });
  const p2 = await s.call<{ id: string }>('POST', '/api/products', { title: '<b>帆布包</b>', sellingPoints: '能装', price: '59' });
  const host = await s.call<{ id: string }>('POST', '/api/rules', { name: '小美', template: '热情的女主播', enabled: true, voice: '' });
  const room = await s.call<{ id: string }>('POST', '/api/rooms', { name: '晚场好物', loopMode: 'sequence', hostIds: [host.json.id] });
  if (room.status !== 201) throw new Error(`room: ${room.text}`);
  const set = await s.call('PUT', `/api/rooms/${room.json.id}/products`, [
    { productId: p1.json.id, isFocus: false },
    { productId: p2.json.id, isFocus: true },
  ]);
  if (set.status !== 200) throw new Error(`room products: ${set.text}`);
  const gen = await s.call('POST', `/api/rooms/${room.json.id}/scripts/generate`);
  if (gen.status !== 202) throw new Error(`generate: ${gen.text}`);
  await eventually(async () => {
    const scripts = await s.call<{ lines: unknown[] }[]>('GET', `/api/rooms/${room.json.id}/scripts`);
    return scripts.json.length === 2 && scripts.json.every((x) => x.lines.length > 0) ? true : undefined;
  }, 'the scripts of both products');
  return { room: room.json.id, products: [p1.json.id, p2.json.id], host: host.json.id };
}

// Chooses an option of one of the kit's selects (the library's combobox, its list in a portal):
// the select by its accessible name, or the element a locator names.
export async function chooseOption(page: Page, select: string | Locator, option: string): Promise<void> {
  const box = typeof select === 'string' ? page.getByRole('combobox', { name: select, exact: true }) : select;
  await box.click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

// Whether the element is where the operator sees it: wholly inside the window and not covered
// at its middle by anything else.
export async function inView(target: Locator): Promise<boolean> {
  return target.evaluate((e) => {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === e || e.contains(hit));
  });
}

// Whether the button of that name is where the operator can click it (inView).
export async function reachable(page: Page, name: string): Promise<boolean> {
  return inView(page.getByRole('button', { name, exact: true }));
}

// Runs body at the two window sizes the pages are made for, the larger first; the window has the
// size it had before again afterwards, however body ended.
export async function atBothSizes(page: Page, body: (width: number, height: number) => Promise<void>): Promise<void> {
  const before = page.viewportSize();
  try {
    for (const [width, height] of [
      [1280, 820],
      [960, 640],
    ]) {
      await page.setViewportSize({ width, height });
      await body(width, height);
    }
  } finally {
    if (before) await page.setViewportSize(before);
  }
}

// The main area scrolled to its top, drawn so.
export async function mainToTop(page: Page): Promise<void> {
  await page.locator('.qn-main').evaluate((m) => m.scrollTo(0, 0));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
