// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { beatMs } from '../kit/beat';
import { ThemeProvider } from '../kit/theme';
import { alertStore } from './store';
import { AlertBell, HealthPanelView } from './widgets';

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
    act(() => alertStore.getState().raiseAlerts([alert('a')], Date.now(), quiet));
    expect(alertStore.getState().unreadAlerts).toBe(0);
    act(() => alertStore.getState().raiseAlerts([alert('b')], Date.now(), quiet));
    act(() => void vi.advanceTimersByTime(beatMs));
    expect(alertStore.getState().unreadAlerts).toBe(0);
    act(() => void vi.advanceTimersByTime(beatMs * 4));
    expect(screen.getByRole('button', { name: '通知' }).getAttribute('aria-expanded')).toBe('true');
    expect(screen.getAllByText(/直播已意外结束 [ab]/)).toHaveLength(2);
  });
});

describe('HealthPanelView', () => {
  // One line for the health whatever it says: the first alert (or the words for "正常"), the
  // others behind "另有 N 项" until the operator opens them; the error record's button on that line.
  const warn = (code: string, message: string) => ({ level: 'warn' as const, code, message });
  const rows = () => Array.from(document.querySelectorAll<HTMLElement>('.qn-health__row'), (r) => (r.hidden ? '(hidden) ' : '') + r.textContent);
  const show = (alerts: ReturnType<typeof warn>[], errors: { at: number; message: string }[] = []) =>
    render(<HealthPanelView alerts={alerts} errors={errors} onAck={() => {}} now={0} />, { wrapper: ThemeProvider });

  it.each([
    ['healthy', [], [], 'ok', ['播报、连接和声音输出没有发现问题']],
    ['healthy, errors acknowledged', [], [{ at: 0, message: '合成失败' }], 'ok', ['播报、连接和声音输出没有发现问题本场错误记录(1)']],
    ['one alert', [warn('comment_source', '评论源未连接')], [], 'warn', ['评论源未连接']],
    ['three alerts', [warn('a', '第一'), warn('b', '第二'), warn('c', '第三')], [], 'warn', ['第一另有 2 项', '(hidden) 第二', '(hidden) 第三']],
  ] as const)('%s', (_name, alerts, errors, level, want) => {
    show([...alerts], [...errors]);
    expect(screen.getByRole('status').getAttribute('data-level')).toBe(level);
    expect(rows()).toEqual(want);
  });

  it('opens the other alerts and closes them again', () => {
    show([warn('a', '第一'), warn('b', '第二'), warn('c', '第三')]);
    fireEvent.click(screen.getByRole('button', { name: '另有 2 项' }));
    expect(rows()).toEqual(['第一收起', '第二', '第三']);
    fireEvent.click(screen.getByRole('button', { name: '收起' }));
    expect(rows()).toEqual(['第一另有 2 项', '(hidden) 第二', '(hidden) 第三']);
  });
});
