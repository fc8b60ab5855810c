// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../drive/drive', async (original) => ({
  ...(await original<typeof import('../drive/drive')>()),
  cloudObjectUrl: (id: string) => Promise.resolve(`blob:drive/${id}`),
}));
import { broadcast, session, summary } from '../testing/records';
import { RoomCard } from './RoomCard';

afterEach(cleanup);

const show = (room: Parameters<typeof RoomCard>[0]['room'], live = false, onDelete = vi.fn()) => {
  render(
    <MemoryRouter>
      <RoomCard room={room} hosts={[]} live={live} onDelete={onDelete} />
    </MemoryRouter>,
  );
  return onDelete;
};

describe('RoomCard', () => {
  it.each([
    ['设备不可用', true],
    ['', false],
  ])('a failed room with the reason %j shows a panel: %s', (failReason, panel) => {
    show(summary({ displayStatus: 'failed', lastSession: session({ status: 'failed', failReason, startedAt: 1, endedAt: 2 }) }));
    fireEvent.click(screen.getByRole('button', { name: '查看原因' }));
    expect(screen.queryByRole('button', { name: '重新开播' }) !== null).toBe(panel);
  });

  it.each([
    ['cloud:f7', 'blob:drive/f7'],
    ['https://img.example/c.png', 'https://img.example/c.png'],
    ['', null],
    ['ftp://x/c.png', null],
  ])('draws the cover %j from %j', async (cover, drawn) => {
    const { container } = render(
      <MemoryRouter>
        <RoomCard room={summary({ cover })} hosts={[]} live={false} onDelete={vi.fn()} />
      </MemoryRouter>,
    );
    await waitFor(() => expect(container.querySelector('img.qn-room__cover')?.getAttribute('src') ?? null).toBe(drawn));
  });

  it('leaves out a cover that does not load instead of drawing a broken image', () => {
    const { container } = render(
      <MemoryRouter>
        <RoomCard room={summary({ cover: 'https://img.example/gone.png' })} hosts={[]} live={false} onDelete={vi.fn()} />
      </MemoryRouter>,
    );
    const img = container.querySelector('img.qn-room__cover')!;
    expect(img).not.toBeNull();
    fireEvent.error(img);
    expect(container.querySelector('img.qn-room__cover')).toBeNull();
  });

  // A broadcast resumed twice is one 场: three sessions, one broadcast, its resumes said on it.
  it.each([
    [3, 1, 2, '共 1 场', '· 自动复播 2 次'],
    [2, 2, 0, '共 2 场', null],
  ])('%d sessions of %d broadcasts with %d resumes read %s', (sessions, broadcasts, resumes, link, note) => {
    const last = session({ id: 's3', startedAt: 1, endedAt: 2 });
    show(summary({ sessionCount: sessions, broadcastCount: broadcasts, resumeCount: resumes, lastSession: last, lastBroadcast: broadcast({ resumes }) }));
    expect(screen.getByRole('link', { name: link }).getAttribute('href')).toBe('/rooms/r/sessions/s3');
    expect(screen.queryByText(/自动复播/)?.textContent ?? null).toBe(note);
  });

  it('disables delete for the live room even while its own status is still ready', () => {
    const onDelete = show(summary({ displayStatus: 'ready' }), true);
    fireEvent.click(screen.getByRole('button', { name: '更多操作' }));
    expect(screen.getByRole('menuitem', { name: '删除' })).toHaveProperty('disabled', true);
    expect(screen.getByText('直播中不能删除,请先关闭直播')).toBeTruthy();
    fireEvent.click(screen.getByRole('menuitem', { name: '删除' }));
    expect(onDelete).not.toHaveBeenCalled();
  });

  it('deletes only after the confirmation', () => {
    const onDelete = show(summary({ name: '晚场' }));
    fireEvent.click(screen.getByRole('button', { name: '更多操作' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '删除' }));
    expect(screen.getByText('删除「晚场」及其话术和场次记录?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    expect(onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: '更多操作' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '删除' }));
    fireEvent.click(screen.getByRole('button', { name: '确认删除' }));
    expect(onDelete).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('menu')).toBeNull();
  });
});
