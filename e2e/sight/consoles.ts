// Fixture Douyin consoles for the out-of-sight test and bench, on 127.0.0.1: pages whose own code
// adds their rows on a chain of timers, one every `pace` ms from their load on.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

const html = { 'Content-Type': 'text/html; charset=utf-8' };

// The anchor dashboard as its page script reads it (the "互动评论" card and its list), whose own
// code adds a row on a chain of timers, and draws the same arrivals a second time in animation
// frames, as a console whose list is drawn in requestAnimationFrame.
const anchorPage = (pace: number) => `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>抖音直播中控台</title></head><body>
<div class="card"><div class="card-head"><span class="title">互动评论</span></div><div class="list" id="list"></div>
<div class="foot"><input type="text" placeholder="发送评论"></div></div>
<script>
  var list = document.getElementById('list');
  function add(user, text) {
    var row = document.createElement('div');
    row.className = 'item';
    var u = document.createElement('span'); u.className = 'name'; u.textContent = user;
    var t = document.createElement('span'); t.className = 'text'; t.textContent = text;
    row.append(u, t);
    list.appendChild(row);
    while (list.children.length > 200) list.removeChild(list.firstElementChild);
  }
  var n = 0, drawn = [];
  function tick() {
    n++;
    var at = Date.now();
    add('计时观众', '计时评论 ' + n + ' @' + at);
    drawn.push('动画评论 ' + n + ' @' + at);
    setTimeout(tick, ${pace});
  }
  setTimeout(tick, ${pace});
  function frame() {
    while (drawn.length) add('动画观众', drawn.shift());
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
</script></body></html>`;

// The Buyin cart page: its own code asks for a list of products on a chain of timers (each answer
// is captured by the page script and relayed). Each load of the page is numbered by the fixture.
const cartPage = (view: number, pace: number) => `<!doctype html><meta charset=utf-8><title>选品车</title><body><h1>选品车 ${view}</h1><script>
  var n = 0;
  function tick() {
    n++;
    fetch('/api/selection/list?view=${view}&n=' + n + '&at=' + Date.now()).then(function (r) { return r.text(); }).catch(function () {});
    setTimeout(tick, ${pace});
  }
  setTimeout(tick, ${pace});
</script>`;

export class SightConsoles {
  constructor(readonly paceMs: number) {}
  buyin!: Server;
  anchor!: Server;
  loads = 0;
  // The Buyin pages' requests as they came (the pages' pace, seen from outside).
  asked: { view: number; at: number }[] = [];

  async start(): Promise<this> {
    this.buyin = createServer((req, res) => {
      const url = new URL(req.url ?? '/', 'http://x');
      if (url.pathname === '/dashboard/merch-picking-cart') {
        res.writeHead(200, html).end(cartPage(++this.loads, this.paceMs));
        return;
      }
      if (url.pathname === '/api/selection/list') {
        this.asked.push({ view: Number(url.searchParams.get('view')), at: Date.now() });
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"code":0,"data":{"list":[]}}');
        return;
      }
      res.writeHead(404).end();
    });
    this.anchor = createServer((req, res) => {
      const url = new URL(req.url ?? '/', 'http://x');
      if (url.pathname === '/anchor/dashboard') res.writeHead(200, html).end(anchorPage(this.paceMs));
      else res.writeHead(404).end();
    });
    for (const s of [this.buyin, this.anchor]) await new Promise<void>((resolve) => s.listen(0, '127.0.0.1', resolve));
    return this;
  }

  get buyinOrigin(): string {
    return `http://127.0.0.1:${(this.buyin.address() as AddressInfo).port}`;
  }

  get anchorOrigin(): string {
    return `http://127.0.0.1:${(this.anchor.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    for (const s of [this.buyin, this.anchor]) {
      s.closeAllConnections();
      await new Promise<void>((resolve) => s.close(() => resolve()));
    }
  }
}
