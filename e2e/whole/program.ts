// The real desktop program under test: `quillon` of the plain build (with `quillon-server`
// beside it, started as its child) in a home of its own, under the test's X server, with the
// maker's cloud, the chat model, speech and the two Douyin consoles faked on 127.0.0.1, the
// server's sound going to SDL's disk driver, and the window's page reachable over the engine's
// remote debugging port. The program relaunches itself after a sign-in; every copy writes to the
// same standard-error file, and the harness follows the newest copy through its logged port.
// Every process a harness started carries its run's mark in the environment (a copy passes its
// environment on to the copy it relaunches, and to its server and web engine): the harness follows
// and kills only those, never another run's or an operator's copy of the same build.
import { randomUUID } from 'node:crypto';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { PageDriver, targets } from './cdp';
import type { FixtureConsoles, UpdateFeed } from './fixtures';
import { alive, environ } from './processes';
import { sleep, until } from './wait';
import { cloudPassword, cloudPhone, type FakeModel, type FakeSpeech } from '../harness/fakes';

export function programBinary(): string {
  const bin = process.env.QUILLON_DESKTOP_BIN;
  if (!bin) throw new Error('QUILLON_DESKTOP_BIN is not set: the path of a built quillon (with quillon-server beside it)');
  return bin;
}

// The files of an installed program: the program and what it starts from its own folder.
export const programFiles = ['quillon', 'quillon-server', 'quillon-standin'];

export interface ProgramOptions {
  cloudUrl: string;
  model: FakeModel;
  speech: FakeSpeech;
  // The Douyin consoles' origins (the fixture consoles, or a test's own).
  consoles: Pick<FixtureConsoles, 'buyinOrigin' | 'anchorOrigin'>;
  gapMs: number;
  // The update feed it checks (none: a closed port on this machine), with the test key.
  feed?: UpdateFeed;
  // Installed as an update replaces it: <home>/app/current -> quillon-installed, which holds a
  // copy of the built program's files; else the built program is run where it lies.
  installed?: boolean;
  // Folders of their own (else all in the home): the configuration folder (settings and the
  // account's database), the data folder (the program's logs and web profiles), and the file the
  // disk driver writes (read back through output; a link to it, say).
  configHome?: string;
  dataHome?: string;
  output?: string;
  audioFile?: string;
}

export class Program {
  readonly home = mkdtempSync(join(tmpdir(), 'quillon-whole-'));
  readonly errPath = join(this.home, 'stderr.log');
  // Where the program's save dialog puts a file.
  readonly savePath = join(this.home, 'saved', 'diagnostics.txt');
  readonly output: string;
  readonly configHome: string;
  readonly dataHome: string;
  // This harness's run, marked in the environment of every process it started, and of theirs.
  readonly run = randomUUID();
  first: ChildProcess | null = null;
  pid = 0;
  page: PageDriver | null = null;
  // The folder of the installed copies (installed only), and what is started.
  readonly root = join(this.home, 'app');
  readonly bin: string;
  private seenPorts = 0;

  constructor(private readonly o: ProgramOptions) {
    this.bin = programBinary();
    this.output = o.output ?? join(this.home, 'output.raw');
    this.configHome = o.configHome ?? this.home;
    this.dataHome = o.dataHome ?? this.home;
    if (o.installed) {
      const dir = join(this.root, 'quillon-installed');
      mkdirSync(dir, { recursive: true });
      for (const f of programFiles) copyFileSync(join(dirname(programBinary()), f), join(dir, f));
      symlinkSync('quillon-installed', join(this.root, 'current'));
      this.bin = join(this.root, 'current', 'quillon');
    }
    const config = join(this.configHome, 'Quillon');
    mkdirSync(config, { recursive: true });
    mkdirSync(dirname(this.savePath), { recursive: true });
    writeFileSync(
      join(config, 'config.json'),
      JSON.stringify({
        llmBaseUrl: `${o.model.url}/v1/`,
        llmApiKey: 'sk-test',
        llmModel: 'test-model',
        ttsProvider: 'dashscope',
        ttsToken: 'ds-key',
        ttsVoice: 'longanhuan',
        queueLowWatermark: 3,
        segmentGapMs: o.gapMs,
      }),
    );
  }

  env(): Record<string, string> {
    const e: Record<string, string> = {
      ...(process.env as Record<string, string>),
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
      XDG_DATA_HOME: this.dataHome,
      XDG_CACHE_HOME: this.home,
      XDG_RUNTIME_DIR: this.home,
      HOME_BASE_URL: this.o.cloudUrl,
      QUILLON_DASHSCOPE_BASE_URL: this.o.speech.url,
      SDL_AUDIODRIVER: 'disk',
      SDL_DISKAUDIOFILE: this.o.audioFile ?? this.output,
      // The update check goes to the test's feed, or a closed port on this machine; never to the
      // maker's feed.
      QUILLON_UPDATE_FEED: this.o.feed?.url ?? 'http://127.0.0.1:9/latest.json',
      ...(this.o.feed ? { QUILLON_UPDATE_PUBKEY: this.o.feed.publicKey() } : {}),
      QUILLON_BUYIN_ORIGIN: this.o.consoles.buyinOrigin,
      QUILLON_ANCHOR_ORIGIN: this.o.consoles.anchorOrigin,
      QUILLON_TEST_REMOTE_DEBUG: '1',
      // The save dialog (the diagnostics file) is answered with this path, not shown.
      QUILLON_TEST_SAVE_PATH: this.savePath,
      QUILLON_HARNESS_RUN: this.run,
    };
    delete e.QT_QPA_PLATFORM;
    delete e.QUILLON_NO_PARENT_WATCH;
    delete e.NODE_OPTIONS;
    // Chromium's sandbox cannot run as root.
    if (process.getuid?.() === 0) e.QTWEBENGINE_DISABLE_SANDBOX = '1';
    return e;
  }

  start(): void {
    const err = openSync(this.errPath, 'a');
    this.first = spawn(this.bin, [], { env: this.env(), stdio: ['ignore', 'ignore', err] });
    closeSync(err);
    this.pid = this.first.pid ?? 0;
  }

  err(): string {
    return existsSync(this.errPath) ? readFileSync(this.errPath, 'utf8') : '';
  }

  count(needle: string): number {
    return this.err().split(needle).length - 1;
  }

  async waitLog(needle: string, n = 1, boundMs = 60_000): Promise<void> {
    const until = Date.now() + boundMs;
    while (this.count(needle) < n) {
      if (Date.now() > until) throw new Error(`timed out waiting for ${n} × "${needle}":\n${this.err().slice(-3000)}`);
      await sleep(100);
    }
  }

  // The debugging ports the copies so far logged, in order.
  ports(): number[] {
    return [...this.err().matchAll(/\[app\] remote debugging for tests on 127\.0\.0\.1:(\d+)/g)].map((m) => Number(m[1]));
  }

  // Signs in through the page's own form. The program relaunches itself signed in: the new copy's
  // page, once `ready` holds for it, is the one returned, and the new copy the one followed.
  async signIn(page: PageDriver, ready: (page: PageDriver) => Promise<unknown>): Promise<PageDriver> {
    await page.fill('请输入手机号', cloudPhone);
    await page.fill('请输入密码', cloudPassword);
    await page.click('button', '登录');
    return this.follow(2, ready);
  }

  // Attaches to the newest copy's window page once its page has the server's connection; the
  // copy's pid is the listener of its port's owner (the newest quillon process).
  async attach(copy = this.ports().length || 1): Promise<PageDriver> {
    const until = Date.now() + 60_000;
    while (this.ports().length < copy) {
      if (Date.now() > until) throw new Error(`copy ${copy} logged no debugging port:\n${this.err().slice(-3000)}`);
      await sleep(100);
    }
    const port = this.ports()[copy - 1]!;
    this.page?.close();
    this.page = null;
    for (;;) {
      try {
        const list = await targets(port);
        if (list.some((t) => t.type === 'page' && t.url.startsWith('quillon://app'))) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > until) throw new Error(`no window page on port ${port}:\n${this.err().slice(-3000)}`);
      await sleep(100);
    }
    this.page = await PageDriver.attach(port, (t) => t.url.startsWith('quillon://app'));
    this.seenPorts = copy;
    return this.page;
  }

  get port(): number {
    return this.ports()[this.seenPorts - 1] ?? 0;
  }

  // A console view's page, by the path it shows.
  consolePage(path: string): Promise<PageDriver> {
    return PageDriver.attach(this.port, (t) => t.url.includes(path));
  }

  // The fixture anchor console, opened from the comments panel of the live console on page
  // (clicked again should its window not come), once its page can take rows.
  async openAnchor(page: PageDriver): Promise<PageDriver> {
    let opened: PageDriver | undefined;
    for (let i = 0; i < 3 && !opened; i++) {
      await page.click('button', '连接抖音中控台', '评论管理');
      opened = await until(async () => this.consolePage('/anchor/dashboard').catch(() => undefined), 'the anchor console', 20_000).catch(() => undefined);
    }
    if (!opened) throw new Error(`the anchor console never opened:\n${this.err().slice(-3000)}`);
    await opened.waitFor(`document.readyState === 'complete' && typeof window.addRow === 'function'`, 'the dashboard');
    return opened;
  }

  // The running processes with this harness's mark: its copies of the program and theirs.
  ours(): number[] {
    const mark = `QUILLON_HARNESS_RUN=${this.run}`;
    return readdirSync('/proc')
      .filter((d) => /^\d+$/.test(d))
      .map(Number)
      .filter((pid) => environ(pid).includes(mark) && alive(pid));
  }

  // The harness's copies of the program (installed: any version's copy under the root).
  copies(): number[] {
    const exe = realpathSync(programBinary());
    return this.ours().filter((pid) => {
      try {
        const running = readlinkSync(`/proc/${pid}/exe`);
        return running === exe || (!!this.o.installed && running.startsWith(`${this.root}/`) && running.endsWith('/quillon'));
      } catch {
        return false; // gone
      }
    });
  }

  // Follows the copy that logged its debugging port as the copy-th (a relaunch, a new start) once
  // it is the only one left: its window page, once ready holds for it.
  async follow(copy: number, ready: (page: PageDriver) => Promise<unknown>): Promise<PageDriver> {
    const next = await this.attach(copy);
    await ready(next);
    const [pid] = await until(() => (this.copies().length === 1 ? this.copies() : undefined), 'one copy');
    this.pid = pid!;
    return next;
  }

  // The server's connection, as the page has it.
  async connection(): Promise<{ port: number; token: string }> {
    return this.page!.eval<{ port: number; token: string }>(`window.__QUILLON__.invoke('get_connection')`);
  }

  async api<T = unknown>(method: string, path: string, body?: unknown): Promise<{ status: number; json: T }> {
    const c = await this.connection();
    const r = await fetch(`http://127.0.0.1:${c.port}${path}`, {
      method,
      headers: { Authorization: `Bearer ${c.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    return { status: r.status, json: (text ? JSON.parse(text) : null) as T };
  }

  // The followed copy's main window (by its pid too: another run's may share the X server).
  window(): string {
    const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--all', '--pid', String(this.pid), '--name', '^Tovanne Dari'], { encoding: 'utf8' }).trim().split('\n');
    return ids[0]!;
  }

  // Screenshot of the window's page into dir/name.png, drawn by the engine itself. With window
  // set, the X server's picture of the whole window instead, which shows the native console view
  // placed over the page too, but may be some frames behind the page (the engine draws through
  // software GL here) and shows any window that lies over it.
  async shot(dir: string, name: string, window = false): Promise<string> {
    mkdirSync(dir, { recursive: true });
    const file = join(dir, `${name}.png`);
    if (window) {
      execFileSync('import', ['-window', this.window(), file]);
    } else {
      writeFileSync(file, await this.page!.png());
    }
    return file;
  }

  kill(): void {
    for (const pid of this.ours()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone
      }
    }
  }

  remove(): void {
    rmSync(this.home, { recursive: true, force: true });
  }
}
