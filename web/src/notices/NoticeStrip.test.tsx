// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api';
import { liveStore, useLive } from '../live/store';
import { renderThemed } from '../testing/render';
import type { Notice } from '../types';
import { NoticeStrip } from './NoticeStrip';

const config: Notice = { id: 'config-1', message: '设置文件无法读取（…），现在使用默认设置', copy: '/x/config.json.damaged-1', at: 1 };
const database: Notice = { id: 'database-_guest-1', message: '账号数据库无法打开（…），已新建一个空数据库', copy: '/x/quillon.db.damaged-1', at: 2 };

// What the page's readers of the live store see (they see a change on the page's next beat).
function Seen() {
  return <output data-testid="seen">{String(useLive((s) => s.connected))}</output>;
}

// The page connects (or loses its connection), as its readers see it.
async function connect(connected: boolean) {
  act(() => liveStore.setState({ connected }));
  await waitFor(() => expect(screen.getByTestId('seen').textContent).toBe(String(connected)));
  await settle();
}
// Lets the answers that are due arrive.
const settle = () => act(async () => {});

// Each test starts unconnected, its readers too.
afterEach(async () => {
  await connect(false);
  cleanup();
});

function strip(list: () => Promise<Notice[]>, dismiss: (id: string) => Promise<void> = async () => {}) {
  const api = { listNotices: vi.fn(list), dismissNotice: vi.fn(dismiss) };
  renderThemed(
    <>
      <Seen />
      <NoticeStrip api={api} />
    </>,
  );
  return api;
}

const shown = () => screen.queryAllByTestId('notice').map((n) => n.getAttribute('data-notice'));

describe('the start-up notices', () => {
  it('reads once the page is connected, and not again on a reconnection', async () => {
    const api = strip(async () => [config, database]);
    await settle();
    expect(api.listNotices).not.toHaveBeenCalled();
    await connect(true);
    await settle();
    expect(shown()).toEqual(['database-_guest-1', 'config-1']);
    expect(screen.getByText(config.message)).toBeTruthy();
    expect(screen.getAllByRole('button', { name: '知道了' })).toHaveLength(2);
    await connect(false);
    await connect(true);
    await settle();
    expect(api.listNotices).toHaveBeenCalledTimes(1);
  });

  it('shows nothing without notices, and nothing after a failed read until the next connection reads them', async () => {
    let fail = true;
    const api = strip(async () => {
      if (fail) throw new ApiError('500 Internal Server Error', 500);
      return [config];
    });
    await connect(true);
    await settle();
    expect(shown()).toEqual([]);
    expect(screen.queryByRole('region', { name: '启动提示' })).toBeNull();
    fail = false;
    await connect(false);
    await connect(true);
    await settle();
    expect(api.listNotices).toHaveBeenCalledTimes(2);
    expect(shown()).toEqual(['config-1']);
  });

  it('dismisses a notice with one request however often it is clicked', async () => {
    let answer: () => void = () => {};
    const api = strip(
      async () => [config, database],
      () => new Promise<void>((resolve) => (answer = resolve)),
    );
    await connect(true);
    await settle();
    const button = screen.getAllByRole('button', { name: '知道了' })[0];
    fireEvent.click(button);
    fireEvent.click(button);
    await settle();
    expect(api.dismissNotice.mock.calls).toEqual([['database-_guest-1']]);
    expect(shown()).toEqual(['database-_guest-1', 'config-1']);
    await act(async () => answer());
    expect(shown()).toEqual(['config-1']);
  });

  it('keeps a notice whose dismissal failed, with the error beside it, and dismisses it on the next click', async () => {
    let fail = true;
    const api = strip(
      async () => [config],
      async () => {
        if (fail) throw new ApiError('没有这条提示', 404);
      },
    );
    await connect(true);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: '知道了' }));
    await settle();
    expect(shown()).toEqual(['config-1']);
    expect(screen.getByRole('alert').textContent).toBe('没有这条提示');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: '知道了' }));
    await settle();
    expect(api.dismissNotice).toHaveBeenCalledTimes(2);
    expect(shown()).toEqual([]);
  });

  it('shows the newest few and the number of the rest; each dismissed lets the next in', async () => {
    const many = Array.from({ length: 7 }, (_, i): Notice => ({ ...config, id: `config-${i}`, at: i }));
    strip(async () => many);
    await connect(true);
    await settle();
    expect(shown()).toEqual(['config-6', 'config-5', 'config-4']);
    expect(screen.getByTestId('notices-more').textContent).toBe('还有 4 条');
    fireEvent.click(screen.getAllByRole('button', { name: '知道了' })[0]);
    await settle();
    expect(shown()).toEqual(['config-5', 'config-4', 'config-3']);
    expect(screen.getByTestId('notices-more').textContent).toBe('还有 3 条');
  });
});
