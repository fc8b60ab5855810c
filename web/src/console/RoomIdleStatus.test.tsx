// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RoomApi } from '../api';
import { session, summary } from '../testing/records';
import type { LiveSession } from '../types';
import { RoomIdleStatus } from './LiveConsolePage';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('RoomIdleStatus', () => {
  // A broadcast that spoke and died, or a start that failed, each with its cause in the record's words.
  it.each([
    ['a start that failed', { sentences: 0, failReason: '设备不可用' }, '开播失败', '原因:设备不可用'],
    ['a broadcast the server\'s death ended', { sentences: 12, failReason: '程序异常退出' }, '直播已意外结束', '原因:程序异常退出'],
  ])('shows %s at once when its sessions answer, with no "本场已结束" before', async (_name, failed, title, why) => {
    let answer!: (list: LiveSession[]) => void;
    vi.spyOn(RoomApi, 'sessions').mockReturnValue(new Promise((r) => (answer = r)));
    // The failed session's record (read for a refused resume) never answers here.
    vi.spyOn(RoomApi, 'sessionRecord').mockReturnValue(new Promise(() => {}));
    // The room as read while it was live: its last session still open.
    const room = { ...summary({ id: 'r1', name: '晚场', lastSession: session({ id: 's1', status: 'live', startedAt: 5 }) }), products: [] };
    render(
      <MemoryRouter>
        <RoomIdleStatus room={room} state="idle" liveRoomId="r1" stale />
      </MemoryRouter>,
    );
    expect(screen.queryByText('本场已结束')).toBeNull();
    expect(screen.getByText('加载中…')).toBeTruthy();
    await act(async () => answer([session({ id: 's1', status: 'failed', startedAt: 5, ...failed })]));
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(why)).toBeTruthy();
  });
});
