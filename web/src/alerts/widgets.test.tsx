// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { beatMs } from '../kit/beat';
import { ThemeProvider } from '../kit/theme';
import { liveStore } from '../live/store';
import { AlertBell } from './widgets';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const alert = (key: string) => ({ level: 'critical' as const, code: 'ended_unexpectedly', message: `直播已意外结束 ${key}`, key });
const quiet = () => () => {};

describe('AlertBell', () => {
  it('while open, reads every list it is told of, also one whose unread count looks unchanged', () => {
    vi.useFakeTimers();
    render(<AlertBell />, { wrapper: ThemeProvider });
    fireEvent.click(screen.getByRole('button', { name: '通知' }));
    // The first alert is told at once and read; the second comes before the beat has told the
    // page it was read, so the page is told one unread again, as before, with a longer list.
    act(() => liveStore.getState().raiseAlerts([alert('a')], Date.now(), quiet));
    expect(liveStore.getState().unreadAlerts).toBe(0);
    act(() => liveStore.getState().raiseAlerts([alert('b')], Date.now(), quiet));
    act(() => void vi.advanceTimersByTime(beatMs));
    expect(liveStore.getState().unreadAlerts).toBe(0);
    act(() => void vi.advanceTimersByTime(beatMs * 4));
    expect(screen.getByRole('button', { name: '通知' }).getAttribute('aria-expanded')).toBe('true');
    expect(screen.getAllByText(/直播已意外结束 [ab]/)).toHaveLength(2);
  });
});
