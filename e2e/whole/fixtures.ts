// What the program is run against on 127.0.0.1 besides the fake services: the two Douyin
// consoles (the Buyin console's selection cart, the anchor dashboard) and the update feed, signed
// with the test key.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, join } from 'node:path';
import { programBinary, programFiles } from './program';

// ---- the Douyin consoles on 127.0.0.1 ----

const html = { 'Content-Type': 'text/html; charset=utf-8' };
const here = new URL('.', import.meta.url).pathname;

// The Buyin console's cart page asks for the selection cart (two products) the way the console
// does, with a token of its own; the anchor dashboard is the page scripts' fixture, whose comment
// list the test fills.
export class FixtureConsoles {
  buyin!: Server;
  anchor!: Server;
  buyinPort = 0;
  anchorPort = 0;
  cartAsks = 0;

  async start(): Promise<this> {
    this.buyin = createServer((req, res) => {
      const url = new URL(req.url ?? '/', 'http://x');
      if (url.pathname === '/dashboard/merch-picking-cart') {
        res.writeHead(200, html);
        res.end(cartPage);
        return;
      }
      if (url.pathname === '/api/anchor/selection_cart_pc_api/card/list') {
        this.cartAsks++;
        req.resume();
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(cartAnswer);
        return;
      }
      res.writeHead(200, html);
      res.end(`<!doctype html><title>百应</title><p>${url.pathname}</p>`);
    });
    await listen(this.buyin, 0);
    this.buyinPort = (this.buyin.address() as AddressInfo).port;
    await this.startAnchor(0);
    return this;
  }

  private async startAnchor(port: number) {
    this.anchor = createServer((req, res) => {
      const url = new URL(req.url ?? '/', 'http://x');
      res.writeHead(200, html);
      res.end(url.pathname === '/anchor/dashboard' ? readFileSync(join(here, '../consoles/fixtures/anchor.html')) : '<!doctype html><p>其他页面</p>');
    });
    await listen(this.anchor, port);
    this.anchorPort = (this.anchor.address() as AddressInfo).port;
  }

  get buyinOrigin(): string {
    return `http://127.0.0.1:${this.buyinPort}`;
  }

  get anchorOrigin(): string {
    return `http://127.0.0.1:${this.anchorPort}`;
  }

  // The anchor console goes away (its server ends) and comes back on the same address.
  async stopAnchor(): Promise<void> {
    await close(this.anchor);
  }

  async restartAnchor(): Promise<void> {
    await this.startAnchor(this.anchorPort);
  }

  async stop(): Promise<void> {
    await Promise.all([close(this.buyin), close(this.anchor)]);
  }
}

const listen = (s: Server, port: number) => new Promise<void>((resolve) => s.listen(port, '127.0.0.1', resolve));
const close = (s: Server) =>
  new Promise<void>((resolve) => {
    if (!s.listening) return resolve();
    s.closeAllConnections();
    s.close(() => resolve());
  });

export const cartTitles = ['夏日冰丝凉席', '便携榨汁杯'];
const cartAnswer = JSON.stringify({
  code: 0,
  data: {
    has_more: false,
    cart_view_card: [
      {
        has_more: false,
        card_list: cartTitles.map((title, i) => ({ product_card: { product_id: `36${i}`, base_product_info: { title, price: 5990 + i * 1000 } } })),
      },
    ],
  },
});
const cartPage = `<!doctype html><meta charset=utf-8><title>选品车</title><body><h1>选品车</h1><script>
fetch('/api/anchor/selection_cart_pc_api/card/list?verifyFp=v', {method: 'POST',
  headers: {'Content-Type': 'application/json', 'x-secsdk-csrf-token': 'CONSOLE-CSRF'}, body: JSON.stringify({page: 1})})
  .then((r) => r.text()).then((t) => { document.body.append('已加载 ' + t.length); });
</script>`;

// ---- the update feed on 127.0.0.1 ----

const repo = join(here, '../..');
const updateKeyDir = join(repo, 'desktop/testdata/update-key');

// The update feed, signed with the test key: it offers nothing (404) until offer() names a
// package made from the built program's files; the package's download can be held halfway (a
// slow download) until release().
export class UpdateFeed {
  server!: Server;
  port = 0;
  private offered: { version: string; signature: string; body: Buffer } | null = null;
  private hold: Promise<void> | null = null;
  private releaseHold: () => void = () => {};
  // Downloads of the package that reached the halfway point.
  held = 0;

  async start(): Promise<this> {
    this.server = createServer((req, res) => {
      const url = new URL(req.url ?? '/', 'http://x');
      const o = this.offered;
      if (!o) {
        res.writeHead(404).end();
        return;
      }
      if (url.pathname === '/latest.json') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ version: o.version, notes: '更快的启动', url: 'quillon.tar.gz', signature: o.signature }));
        return;
      }
      if (url.pathname === '/quillon.tar.gz') {
        const half = Math.floor(o.body.length / 2);
        res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': String(o.body.length) });
        res.write(o.body.subarray(0, half));
        this.held++;
        void (this.hold ?? Promise.resolve()).then(() => res.end(o.body.subarray(half)));
        return;
      }
      res.writeHead(404).end();
    });
    await listen(this.server, 0);
    this.port = (this.server.address() as AddressInfo).port;
    return this;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/latest.json`;
  }

  // The test key's public half, which the program is given to check the feed's signatures.
  publicKey(): string {
    return readFileSync(join(updateKeyDir, 'key.pub'), 'utf8');
  }

  // Offers version, packed from the built program's files and signed with the test key.
  offer(version: string, workDir: string): void {
    const files = join(workDir, 'files');
    mkdirSync(files, { recursive: true });
    for (const f of programFiles) copyFileSync(join(dirname(programBinary()), f), join(files, f));
    const out = join(workDir, `quillon-${version}.tar.gz`);
    const script = join(repo, 'desktop/tools/make-update-package.py');
    execFileSync('python3', [script, '--version', version, '--program-dir', files, '--key', join(updateKeyDir, 'key.secret.json'), '--out', out, '--level', '1']);
    this.offered = { version, signature: readFileSync(`${out}.minisig`, 'utf8'), body: readFileSync(out) };
    rmSync(files, { recursive: true, force: true });
  }

  // From now on a download stops halfway until release().
  holdDownloads(): void {
    this.hold = new Promise((resolve) => (this.releaseHold = resolve));
  }

  release(): void {
    this.releaseHold();
    this.hold = null;
  }

  async stop(): Promise<void> {
    this.release();
    await close(this.server);
  }
}
