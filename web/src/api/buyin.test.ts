import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../testing/fakeBridge';
import { buyinCommands, embedRect } from './buyin';

describe('Buyin view commands', () => {
  it.each([
    [{ x: 10.4, y: 20.6, w: 300.5, h: 0.2 }, { x: 10, y: 21, w: 301, h: 1 }],
    [{ x: 0, y: 0, w: -5, h: 0 }, { x: 0, y: 0, w: 1, h: 1 }],
  ])('rounds the rectangle %j', (r, want) => {
    expect(embedRect(r)).toEqual(want);
  });

  it('fails at once outside the desktop program', async () => {
    let looked = false;
    const c = buyinCommands(
      () => undefined,
      async () => {
        looked = true;
        return { port: 1, token: 't' };
      },
    );
    for (const call of [() => c.embedBuyin({ x: 0, y: 0, w: 1, h: 1 }), c.hideBuyinEmbed, c.openBuyin, c.reloginBuyin, () => c.gotoBuyin('/x')]) {
      await expect(call()).rejects.toThrow('请在桌面客户端中使用百应');
    }
    expect(looked).toBe(false);
  });

  it('calls the commands with their arguments and rejects with their error text', async () => {
    const bridge = fakeBridge({
      buyin_embed: () => null,
      buyin_embed_hide: () => null,
      open_buyin: () => null,
      buyin_relogin: () => {
        throw '百应尚未打开';
      },
      buyin_goto: () => null,
    });
    const c = buyinCommands(() => bridge, async () => ({ port: 4242, token: 'tok' }));
    await c.embedBuyin({ x: 1.2, y: 2, w: 3, h: 4 });
    await c.hideBuyinEmbed();
    await c.openBuyin();
    await c.gotoBuyin('/dashboard/merch-picking-cart');
    await expect(c.reloginBuyin()).rejects.toThrow('百应尚未打开');
    expect(bridge.calls).toEqual([
      { name: 'buyin_embed', args: { x: 1, y: 2, w: 3, h: 4 } },
      { name: 'buyin_embed_hide', args: {} },
      { name: 'open_buyin', args: { port: 4242, token: 'tok' } },
      { name: 'buyin_goto', args: { path: '/dashboard/merch-picking-cart' } },
      { name: 'buyin_relogin', args: {} },
    ]);
  });
});
