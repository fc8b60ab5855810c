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
  it('shows a failed end at once when its sessions answer, with no "本场已结束" before', async () => {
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
    await act(async () => answer([session({ id: 's1', status: 'failed', failReason: '设备不可用', startedAt: 5 })]));
    expect(screen.getByText('直播出错,已中断')).toBeTruthy();
    expect(screen.getByText('原因:设备不可用')).toBeTruthy();
  });
});
