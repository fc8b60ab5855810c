// The outside services the server talks to, faked on 127.0.0.1: the maker's cloud (accounts,
// SMS codes, the model gateway), a chat-completions service and DashScope speech. Each records
// its requests; their answers can be switched while the server runs.
import { readFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface Recorded {
  method: string;
  path: string;
  query: string;
  headers: IncomingMessage['headers'];
  body: string;
}

export interface Answer {
  status?: number;
  type?: string;
  body: string | Buffer;
  delayMs?: number;
}

type Handler = (req: Recorded) => Answer | Promise<Answer>;

export class FakeHttp {
  readonly requests: Recorded[] = [];
  private readonly routes = new Map<string, Handler>();
  private readonly prefixRoutes: { method: string; prefix: string; handler: Handler }[] = [];
  private server: Server | null = null;
  port = 0;
  // While it holds for a request, the service is out of reach: the connection is dropped at once
  // with no answer (as a host that cannot be reached, without waiting for a time-out).
  unreachable: ((req: Recorded) => boolean) | null = null;

  on(method: string, path: string, handler: Handler): this {
    this.routes.set(`${method} ${path}`, handler);
    return this;
  }

  // A handler for every path below prefix that has no route of its own.
  onPrefix(method: string, prefix: string, handler: Handler): this {
    this.prefixRoutes.push({ method, prefix, handler });
    return this;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  to(path: string): Recorded[] {
    return this.requests.filter((r) => r.path === path);
  }

  async start(): Promise<this> {
    this.server = createServer((req, res) => void this.serve(req, res));
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve));
    this.port = (this.server.address() as AddressInfo).port;
    return this;
  }

  async stop(): Promise<void> {
    const s = this.server;
    this.server = null;
    if (!s) return;
    s.closeAllConnections();
    await new Promise<void>((resolve) => s.close(() => resolve()));
  }

  private async serve(req: IncomingMessage, res: ServerResponse) {
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const rec: Recorded = {
      method: req.method ?? 'GET',
      path: url.pathname,
      query: url.search.slice(1),
      headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8'),
    };
    this.requests.push(rec);
    if (this.unreachable?.(rec)) {
      req.socket.destroy();
      return;
    }
    const handler =
      this.routes.get(`${rec.method} ${rec.path}`) ??
      this.prefixRoutes.find((p) => p.method === rec.method && rec.path.startsWith(p.prefix))?.handler;
    let answer: Answer;
    try {
      answer = handler ? await handler(rec) : { status: 404, body: '{"error":"no such route"}' };
    } catch (err) {
      answer = { status: 500, body: JSON.stringify({ error: String(err) }) };
    }
    if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
    res.writeHead(answer.status ?? 200, { 'Content-Type': answer.type ?? 'application/json' });
    res.end(answer.body);
  }
}

const json = (v: unknown, status = 200): Answer => ({ status, body: JSON.stringify(v) });

// Eight typed lines, the way the model is asked to answer; each answer is told apart by its
// number, so that no line is spoken from the speech cache.
let answers = 0;
export function script(): string {
  const n = ++answers;
  return scriptLines.map((l) => `${l}第${n}回`).join('\n');
}

const scriptLines = [
  '开场｜家人们晚上好，欢迎来到直播间！',
  '留人｜先别走，今天的福利真的很大！',
  '卖点｜这款保温杯保温十二个小时，出门一整天都是热水。',
  '场景｜上班通勤、周末露营都能带上它。',
  '背书｜我们家已经卖出去好几万只了，回头客特别多。',
  '价格｜今天直播间只要三十九块九！',
  '逼单｜库存不多了，喜欢的赶紧点小黄车！',
  '收尾｜感谢家人们的支持，我们下一款见！',
];

export function chatReply(content: string): string {
  return JSON.stringify({
    id: 'cmpl-1',
    object: 'chat.completion',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 100, completion_tokens: 80, total_tokens: 180 },
  });
}

// A mono 16-bit WAV at 48 kHz of ms milliseconds of one constant, non-zero sample.
export function clipWav(ms = 300, sample = 1200): Buffer {
  const n = Math.round(ms * 48);
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) data.writeInt16LE(sample, i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVE', 8);
  h.write('fmt ', 12);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(48000, 24);
  h.writeUInt32LE(96000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

// The maker's cloud's answer bodies, by name (what each answers is told in the file): one file
// for this fake and the server's end-to-end tests, so that a change of the cloud's API is made
// there once. The routes, status codes and what a test changes stay here.
export interface CloudAnswers {
  session: { code: number; msg: string; data: { token: string } };
  wrong_password: object;
  sms_sent: object;
  wrong_sms_code: object;
  not_signed_in: object;
  gateway_not_signed_in: object;
  account: { code: number; msg: string; data: { quota: number; used_quota: number } & Record<string, unknown> };
  catalog: object;
  storage_quota: object;
  storage_files: object;
}
export const cloudAnswers: Readonly<CloudAnswers> = JSON.parse(
  readFileSync(new URL('../../testdata/cloud.json', import.meta.url), 'utf8'),
) as CloudAnswers;

export const cloudPhone = '13800138000';
export const cloudPassword = 'secret-pass';
export const smsCode = '246810';
// A password the cloud refuses with a message that looks like markup: it must show as text.
export const frozenPassword = 'frozen';
export const frozenMessage = '<b>账号已冻结</b><img src=x onerror="window.__qnInjected=1">';
const cloudToken = cloudAnswers.session.data.token;

// The maker's cloud: password sign-in, SMS codes and registration, the account's balance, the
// model catalogue and the gateway's chat and speech.
export class FakeCloud extends FakeHttp {
  quota = cloudAnswers.account.data.quota;
  usedQuota = cloudAnswers.account.data.used_quota;
  // A drive with files, uploads, deletions and purchases; without it the drive answers are fixed.
  drive: FakeDrive | null = null;
  speechFailStatus = 0;
  // Speech of a text holding this (when set) fails as well.
  speechFailsOn = '';
  // How long each clip of the model gateway's speech lasts.
  clipMs = 300;
  registered = new Set<string>([cloudPhone]);

  constructor() {
    super();
    const signedIn = (r: Recorded) => r.headers.authorization === `Bearer ${cloudToken}`;
    this.on('POST', '/api/v1/auth/login/password', (r) => {
      const b = JSON.parse(r.body || '{}') as { phone?: string; password?: string };
      if (b.password === frozenPassword) return json({ code: 1003, msg: frozenMessage, data: null });
      if (!this.registered.has(b.phone ?? '') || b.password !== cloudPassword) return json(cloudAnswers.wrong_password);
      return json(cloudAnswers.session);
    });
    this.on('POST', '/api/v1/auth/sms/send', () => json(cloudAnswers.sms_sent));
    this.on('POST', '/api/v1/auth/register', (r) => {
      const b = JSON.parse(r.body || '{}') as { phone?: string; code?: string };
      if (b.code !== smsCode) return json(cloudAnswers.wrong_sms_code);
      this.registered.add(b.phone ?? '');
      return json(cloudAnswers.session);
    });
    this.on('GET', '/api/v1/model-gateway/self', (r) => {
      if (!signedIn(r)) return json(cloudAnswers.not_signed_in, 401);
      const account = cloudAnswers.account;
      return json({ ...account, data: { ...account.data, quota: this.quota, used_quota: this.usedQuota } });
    });
    this.on('GET', '/api/v1/model-gateway/catalog', () => json(cloudAnswers.catalog));
    this.on('POST', '/api/v1/model-gateway/v1/chat/completions', () => ({ body: chatReply(script()) }));
    this.on('POST', '/api/v1/model-gateway/v1/audio/speech', (r) =>
      this.speechFailStatus || (this.speechFailsOn !== '' && r.body.includes(this.speechFailsOn))
        ? json({ error: { message: 'injected failure', code: 'Throttling' } }, this.speechFailStatus || 500)
        : { type: 'audio/wav', body: clipWav(this.clipMs) },
    );
    this.on('GET', '/api/v1/storage/quota', (r) => {
      if (!signedIn(r)) return json(cloudAnswers.not_signed_in, 401);
      if (this.drive) return json({ code: 0, msg: '', data: this.drive.quota() });
      return json(cloudAnswers.storage_quota);
    });
    this.on('GET', '/api/v1/storage/files', (r) => {
      if (!signedIn(r)) return json(cloudAnswers.not_signed_in, 401);
      if (this.drive) return this.drive.list(new URLSearchParams(r.query));
      return json(cloudAnswers.storage_files);
    });
  }
}

// The drive of the maker's cloud with state: files listed newest first with filters and pages,
// uploads through an upload address of its own (refused for lack of space for the names in
// full), deletion, download addresses and storage purchases (answered 503 while unconfirmed).
export class FakeDrive {
  files: DriveRecord[] = [];
  usedElsewhere = 0;
  quotaBytes = 10 * 1024 ** 3;
  plans = [{ id: 'plan-50g', label: '50 GB 扩容包', bytes: 50 * 1024 ** 3, months: 3, credits: 300 }];
  grants: { bytes: number; starts_at: string; expires_at: string }[] = [];
  full = new Set<string>();
  purchaseUnavailable = false;
  // While set, the transfers to the upload address wait for it.
  putGate: Promise<void> | null = null;
  private next = 0;

  constructor(cloud: FakeCloud) {
    const signedIn = (r: Recorded) => r.headers.authorization === `Bearer ${cloudToken}`;
    const guarded = (h: Handler): Handler => (r) => (signedIn(r) ? h(r) : json(cloudAnswers.not_signed_in, 401));
    cloud.drive = this;
    cloud.on(
      'POST',
      '/api/v1/storage/files/upload-url',
      guarded((r) => {
        const b = JSON.parse(r.body || '{}') as { name: string; mime: string; size: number; sha256: string; app: string };
        if (this.full.has(b.name)) {
          return json({ code: 4007, msg: '云盘空间不足', data: { used_bytes: this.used(), quota_bytes: this.quotaBytes } });
        }
        const id = `f${++this.next}`;
        const kind = b.mime.split('/')[0];
        const rec: DriveRecord = {
          id,
          app: b.app,
          name: b.name,
          size: b.size,
          mime: b.mime,
          kind: ['image', 'video', 'audio', 'text'].includes(kind) ? kind : 'other',
          sha256: b.sha256,
          status: 'pending',
          created_at: new Date(Date.UTC(2026, 11, 15, 10, 0, this.next)).toISOString(),
        };
        this.files.unshift(rec);
        return json({ code: 0, msg: '', data: { file: rec, reused: false, upload: { url: `${cloud.url}/drive-put/${id}`, method: 'PUT', headers: {} } } });
      }),
    );
    cloud.onPrefix('PUT', '/drive-put/', async () => {
      if (this.putGate) await this.putGate;
      return { status: 200, body: '' };
    });
    cloud.onPrefix(
      'POST',
      '/api/v1/storage/files/',
      guarded((r) => {
        const id = r.path.split('/')[5];
        const rec = this.files.find((f) => f.id === id);
        if (!rec || !r.path.endsWith('/complete')) return json({ code: 404, msg: '文件不存在', data: null });
        rec.status = 'ready';
        return json({ code: 0, msg: '', data: { file: rec } });
      }),
    );
    cloud.onPrefix(
      'GET',
      '/api/v1/storage/files/',
      guarded((r) => {
        const id = r.path.split('/')[5];
        if (!r.path.endsWith('/download-url') || !this.files.some((f) => f.id === id)) {
          return json({ code: 404, msg: '文件不存在', data: null });
        }
        return json({ code: 0, msg: '', data: { url: `${cloud.url}/drive-get/${id}` } });
      }),
    );
    cloud.onPrefix(
      'DELETE',
      '/api/v1/storage/files/',
      guarded((r) => {
        const id = r.path.split('/')[5];
        const before = this.files.length;
        this.files = this.files.filter((f) => f.id !== id);
        return this.files.length < before ? json({ code: 0, msg: '', data: null }) : json({ code: 404, msg: '文件不存在', data: null });
      }),
    );
    cloud.on(
      'POST',
      '/api/v1/storage/purchase',
      guarded((r) => {
        if (this.purchaseUnavailable) return json({ code: -1, msg: '服务繁忙' }, 503);
        const b = JSON.parse(r.body || '{}') as { plan_id?: string };
        const plan = this.plans.find((p) => p.id === b.plan_id);
        if (!plan) return json({ code: 4004, msg: '扩容包不存在', data: null });
        this.quotaBytes += plan.bytes;
        this.grants.push({ bytes: plan.bytes, starts_at: '2026-12-15T00:00:00Z', expires_at: '2027-03-15T00:00:00Z' });
        return json({ code: 0, msg: '', data: this.quota() });
      }),
    );
  }

  // Adds ready files named by the given names, the last one newest.
  add(names: string[], extra: Partial<DriveRecord> = {}): void {
    for (const name of names) {
      const id = `f${++this.next}`;
      this.files.unshift({
        id,
        app: 'live',
        name,
        size: 1000,
        mime: 'text/plain',
        kind: 'text',
        sha256: '00'.repeat(32),
        status: 'ready',
        created_at: new Date(Date.UTC(2026, 11, 1, 0, 0, this.next)).toISOString(),
        ...extra,
      });
    }
  }

  used(): number {
    return this.usedElsewhere + this.files.reduce((n, f) => n + f.size, 0);
  }

  quota() {
    const live = this.files.reduce((n, f) => n + f.size, 0);
    return {
      used_bytes: this.used(),
      usage_by_app: { live, zado: this.usedElsewhere },
      quota_bytes: this.quotaBytes,
      base_bytes: this.quotaBytes,
      extra_bytes: 0,
      plans: this.plans,
      grants: this.grants,
    };
  }

  list(q: URLSearchParams): Answer {
    const app = q.get('app') ?? '';
    const kind = q.get('kind') ?? '';
    const text = q.get('q') ?? '';
    const p = Number(q.get('p') ?? 1) || 1;
    const size = Number(q.get('page_size') ?? 20) || 20;
    const all = this.files.filter((f) => (!app || f.app === app) && (!kind || f.kind === kind) && (!text || f.name.includes(text)));
    const items = all.slice((p - 1) * size, p * size);
    return json({ code: 0, msg: '', data: { page: p, page_size: size, total: all.length, items } });
  }
}

export interface DriveRecord {
  id: string;
  app: string;
  name: string;
  size: number;
  mime: string;
  kind: string;
  sha256: string;
  status: string;
  created_at: string;
}

// A chat-completions service that writes every script.
export class FakeModel extends FakeHttp {
  constructor() {
    super();
    this.on('POST', '/v1/chat/completions', () => ({ body: chatReply(script()) }));
  }
}

export const speechPath = '/api/v1/services/aigc/multimodal-generation/generation';

// DashScope speech: every synthesis answers with the address of a clip it serves itself, or
// with failStatus when that is set (or 500 for a text holding failsOn, when that is set).
export class FakeSpeech extends FakeHttp {
  failStatus = 0;
  failsOn = '';
  clipMs = 300;

  constructor() {
    super();
    this.on('POST', speechPath, (r) => {
      if (this.failStatus || (this.failsOn !== '' && r.body.includes(this.failsOn))) {
        return json({ code: 'Throttling', message: 'injected failure' }, this.failStatus || 500);
      }
      return json({ output: { audio: { url: `${this.url}/audio/clip.wav?ms=${this.clipMs}` } }, request_id: 'req-1' });
    });
    this.on('GET', '/audio/clip.wav', (r) => {
      const ms = Number(new URLSearchParams(r.query).get('ms') ?? 300);
      return { type: 'audio/wav', body: clipWav(ms) };
    });
  }

  syntheses(): number {
    return this.to(speechPath).length;
  }
}
