// @vitest-environment jsdom
import { cleanup, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { MemoryRouter, useLocation } from 'react-router';
import { creditPillText, livePillLabel, livePillTarget, railActive } from './labels';
import { renderThemed } from '../testing/render';
import { AppRoutes } from './routes';

afterEach(cleanup);

describe('live pill', () => {
  it.each([
    [{ state: 'idle', connected: false, disconnectedSince: 0 }, '连接中…'],
    [{ state: 'running', connected: false, disconnectedSince: 5 }, '未连接'],
    [{ state: 'idle', connected: true, disconnectedSince: 0 }, '未开播'],
    [{ state: 'preparing', connected: true, disconnectedSince: 0 }, '直播中'],
    [{ state: 'running', connected: true, disconnectedSince: 0 }, '直播中'],
    [{ state: 'stopping', connected: true, disconnectedSince: 0 }, '停止中'],
    [{ state: 'idle', connected: false, disconnectedSince: 0, problem: '本地服务无法启动: 找不到程序 /a/quillon-server' }, '本地服务无法启动: 找不到程序 /a/quillon-server'],
    [{ state: 'idle', connected: false, disconnectedSince: 5, problem: '本地服务无法启动: x' }, '本地服务无法启动: x'],
    [{ state: 'idle', connected: true, disconnectedSince: 0, problem: '本地服务无法启动: x' }, '未开播'],
    [{ state: 'idle', connected: true, disconnectedSince: 0, resuming: true }, '正在自动复播…'],
    [{ state: 'preparing', connected: true, disconnectedSince: 0, resuming: true }, '直播中'],
    [{ state: 'stopping', connected: true, disconnectedSince: 0, resuming: true }, '停止中'],
    [{ state: 'idle', connected: false, disconnectedSince: 5, resuming: true }, '未连接'],
  ])('%j reads %s', (s, want) => {
    expect(livePillLabel(s)).toBe(want);
  });

  it.each([
    ['preparing', 'room1', '/rooms/room1/live'],
    ['running', undefined, '/rooms'],
    ['idle', 'room1', '/rooms'],
  ])('%s in %s links to %s', (state, room, want) => {
    expect(livePillTarget(state, room)).toBe(want);
  });

  it('credit pill groups digits and shows 0', () => {
    expect(creditPillText(1234567)).toBe('积分 1,234,567');
    expect(creditPillText(0)).toBe('积分 0');
  });
});

describe('rail', () => {
  it.each([
    ['/', '/', true],
    ['/', '/hosts', false],
    ['/rooms', '/rooms/setup', true],
    ['/rooms', '/rooms', true],
    ['/rooms', '/roomsx', false],
    ['/hosts', '/settings', false],
    ['/products', '/products/buyin', true],
  ])('%s is lit on %s: %s', (to, path, want) => {
    expect(railActive(to, path)).toBe(want);
  });
});

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

describe('routes', () => {
  it.each([
    ['/', 'HomePage', '/'],
    ['/nope/deeper', 'HomePage', '/'],
    ['/rules', 'HostListPage', '/hosts'],
    ['/room', 'AudioSetupPage', '/rooms/setup'],
    ['/rooms/setup', 'AudioSetupPage', '/rooms/setup'],
    ['/rooms/new', 'RoomWizardPage:new', '/rooms/new'],
    ['/rooms/room1/edit/scripts', 'RoomWizardPage:scripts', '/rooms/room1/edit/scripts'],
    ['/rooms/room1/live', 'LiveConsolePage', '/rooms/room1/live'],
    ['/rooms/room1/sessions/sess-1', 'SessionRecordPage', '/rooms/room1/sessions/sess-1'],
    ['/hosts/new', 'HostEditorPage', '/hosts/new'],
    ['/products/buyin', 'ProductsPage:buyin', '/products/buyin'],
    ['/settings', 'SettingsPage', '/settings'],
  ])('%s shows %s at %s', async (path, page, at) => {
    // Inside the theme: the pages that are built use the library's fields.
    renderThemed(
      <MemoryRouter initialEntries={[path]}>
        <AppRoutes />
        <Where />
      </MemoryRouter>,
    );
    const el = await screen.findByText((_, node) => node?.getAttribute('data-page') === page, {}, { timeout: 10_000 });
    expect(el).toBeTruthy();
    expect(screen.getByTestId('where').textContent).toBe(at);
  });
});
