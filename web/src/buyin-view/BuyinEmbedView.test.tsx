// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buyinCommands } from '../api/buyin';
import { useCoversMain } from '../kit/overlays';
import { fakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { BuyinEmbedView, resetBuyinLoaded } from './BuyinEmbedView';

let bridge: FakeBridge;
let boxTop = 100;
let fail = '';

beforeEach(() => {
  vi.useFakeTimers();
  resetBuyinLoaded();
  boxTop = 100;
  fail = '';
  bridge = fakeBridge({
    buyin_embed: () => {
      if (fail) throw fail;
      return null;
    },
    buyin_embed_hide: () => null,
  });
  window.__QUILLON__ = bridge;
  // The box follows boxTop; the main area is 0,50 to 1000,650.
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains('qn-main')) return { left: 0, top: 50, right: 1000, bottom: 650 } as DOMRect;
    return { left: 20, top: boxTop, right: 820, bottom: boxTop + 440 } as DOMRect;
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete window.__QUILLON__;
});

const commands = buyinCommands(() => window.__QUILLON__);
const names = () => bridge.calls.map((c) => (c.name === 'buyin_embed' ? `embed ${[c.args.x, c.args.y, c.args.w, c.args.h].join(',')}` : c.name));

function Menu({ open }: { open: boolean }) {
  useCoversMain(open);
  return null;
}

function show(menu = false) {
  return render(
    <main className="qn-main">
      <BuyinEmbedView commands={commands} tickMs={700} />
      <Menu open={menu} />
    </main>,
  );
}

const tick = () => act(async () => void (await vi.advanceTimersByTimeAsync(700)));

describe('BuyinEmbedView', () => {
  it('places the view at mount, follows scrolling once per change and hides once when out of sight', async () => {
    const view = show();
    await tick();
    expect(names()).toStrictEqual(['embed 20,100,800,440']);
    await tick();
    expect(names()).toHaveLength(1);
    boxTop = -200; // half under the top edge: only the visible part
    await tick();
    expect(names().at(-1)).toBe('embed 20,50,800,190');
    boxTop = -1000;
    await tick();
    await tick();
    await tick();
    expect(names().filter((n) => n === 'buyin_embed_hide')).toHaveLength(1);
    boxTop = 100;
    await tick();
    expect(names().at(-1)).toBe('embed 20,100,800,440');
    view.unmount();
    expect(names().at(-1)).toBe('buyin_embed_hide');
  });

  it('follows a window resize without waiting for the tick', async () => {
    show();
    await act(async () => undefined);
    boxTop = 120;
    act(() => void window.dispatchEvent(new Event('resize')));
    expect(names().at(-1)).toBe('embed 20,120,800,440');
  });

  it('steps aside while a layer is open over the main area and comes back after', async () => {
    const view = show();
    await act(async () => undefined);
    view.rerender(
      <main className="qn-main">
        <BuyinEmbedView commands={commands} tickMs={700} />
        <Menu open />
      </main>,
    );
    expect(names()).toStrictEqual(['embed 20,100,800,440', 'buyin_embed_hide']);
    await tick();
    expect(names()).toHaveLength(2);
    view.rerender(
      <main className="qn-main">
        <BuyinEmbedView commands={commands} tickMs={700} />
        <Menu open={false} />
      </main>,
    );
    expect(names().at(-1)).toBe('embed 20,100,800,440');
  });

  it('shows a failed placement in the hint; the spinner goes at the loaded event and stays gone for the next mount', async () => {
    fail = 'no window';
    const view = show();
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(document.querySelector('.qn-buyin__error')?.textContent).toBe('　嵌入失败：no window');
    expect(screen.getByText('正在加载百应…')).toBeTruthy();
    act(() => bridge.emit('buyin-loaded', null));
    expect(screen.queryByText('正在加载百应…')).toBeNull();
    view.unmount();
    expect(bridge.listenerCount('buyin-loaded')).toBe(0);
    show();
    expect(screen.queryByText('正在加载百应…')).toBeNull();
  });

  it('outside the desktop program shows only the card', async () => {
    delete window.__QUILLON__;
    show();
    await tick();
    expect(screen.getByText('百应选品需要在桌面客户端中使用。')).toBeTruthy();
    expect(bridge.calls).toHaveLength(0);
  });
});
