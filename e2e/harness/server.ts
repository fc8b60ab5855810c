// The real quillon-server, started the way the desktop program starts it: a child process
// whose first line on standard output is its hand-shake, in a home folder of its own, with
// every outside service faked on 127.0.0.1 and its sound going to SDL's disk driver.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { FakeModel, FakeSpeech } from './fakes';

export interface Handshake {
  port: number;
  token: string;
}

// The program to run; scripts/test.sh sets it to the plain build's.
export function serverBinary(): string {
  const bin = process.env.QUILLON_SERVER_BIN;
  if (!bin) throw new Error('QUILLON_SERVER_BIN is not set: the path of a built quillon-server');
  return bin;
}

// A user's home for the server: its settings point at the fake model and speech.
export class Home {
  readonly dir = mkdtempSync(join(tmpdir(), 'quillon-web-e2e-'));

  get configDir(): string {
    return join(this.dir, 'config', 'Quillon');
  }

  writeConfig(model: FakeModel, extra: Record<string, unknown> = {}) {
    mkdirSync(this.configDir, { recursive: true });
    const cfg = {
      llmBaseUrl: `${model.url}/v1/`,
      llmApiKey: 'sk-test',
      llmModel: 'test-model',
      ttsProvider: 'dashscope',
      ttsToken: 'ds-key',
      ttsVoice: 'longanhuan',
      queueLowWatermark: 3,
      segmentGapMs: 50,
      ...extra,
    };
    writeFileSync(join(this.configDir, 'config.json'), JSON.stringify(cfg));
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export interface ServerOptions {
  home: Home;
  cloudUrl: string; // the maker's cloud (HOME_BASE_URL)
  speech?: FakeSpeech;
  env?: Record<string, string>;
}

export interface Reply<T = unknown> {
  status: number;
  text: string;
  json: T;
}

export class ServerProcess {
  readonly proc: ChildProcess;
  readonly handshake: Promise<Handshake>;
  stderr = '';
  exited = false;
  private conn: Handshake | null = null;

  constructor({ home, cloudUrl, speech, env = {} }: ServerOptions) {
    const e: Record<string, string> = {
      PATH: '/usr/bin:/bin',
      HOME: home.dir,
      XDG_CONFIG_HOME: join(home.dir, 'config'),
      XDG_DATA_HOME: join(home.dir, 'data'),
      XDG_CACHE_HOME: join(home.dir, 'cache'),
      QUILLON_NO_PARENT_WATCH: '1',
      HOME_BASE_URL: cloudUrl,
      SDL_AUDIODRIVER: 'disk',
      SDL_DISKAUDIOFILE: join(home.dir, 'output.raw'),
      ...(speech ? { QUILLON_DASHSCOPE_BASE_URL: speech.url } : {}),
      ...env,
    };
    this.proc = spawn(serverBinary(), [], { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stderr!.setEncoding('utf8');
    this.proc.stderr!.on('data', (d: string) => {
      this.stderr += d;
    });
    this.proc.on('exit', () => {
      this.exited = true;
    });
    this.handshake = new Promise<Handshake>((resolve, reject) => {
      const lines = createInterface({ input: this.proc.stdout! });
      const timer = setTimeout(() => reject(new Error(`no hand-shake line within 60 s: ${this.stderr}`)), 60_000);
      lines.once('line', (line) => {
        clearTimeout(timer);
        try {
          const h = JSON.parse(line) as Handshake;
          if (typeof h.port !== 'number' || !/^[0-9a-f]{48}$/.test(h.token)) throw new Error(line);
          this.conn = h;
          resolve(h);
        } catch {
          reject(new Error(`not a hand-shake line: ${line}`));
        }
      });
      this.proc.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`the server ended (${code ?? signal}) before its hand-shake: ${this.stderr}`));
      });
    });
    this.handshake.catch(() => {});
  }

  static async start(options: ServerOptions): Promise<ServerProcess> {
    const s = new ServerProcess(options);
    await s.handshake;
    return s;
  }

  get connection(): Handshake {
    if (!this.conn) throw new Error('the server has not given its hand-shake');
    return this.conn;
  }

  get url(): string {
    return `http://127.0.0.1:${this.connection.port}`;
  }

  async call<T = unknown>(method: string, path: string, body?: unknown): Promise<Reply<T>> {
    const res = await fetch(this.url + path, {
      method,
      headers: { Authorization: `Bearer ${this.connection.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed: unknown = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      parsed = null;
    }
    return { status: res.status, text, json: parsed as T };
  }

  // Ends the server at once (SIGKILL) and waits until it is gone.
  async kill(signal: NodeJS.Signals = 'SIGKILL'): Promise<void> {
    if (this.exited) return;
    const gone = new Promise<void>((resolve) => this.proc.once('exit', () => resolve()));
    this.proc.kill(signal);
    await gone;
  }
}

// Polls fn until it returns a value that is not undefined, or fails after the bound.
export async function eventually<T>(fn: () => Promise<T | undefined> | T | undefined, what: string, boundMs = 30_000): Promise<T> {
  const until = Date.now() + boundMs;
  for (;;) {
    const v = await fn();
    if (v !== undefined) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
