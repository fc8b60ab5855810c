// @vitest-environment jsdom
// The gate while the page looks for the local server: the desktop program's reason why the server
// cannot start shows from its first answer, not only when the look-up gives up.
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DesktopBridge } from '../desktop/bridge';

describe('AuthGate without a server', () => {
  afterEach(() => {
    delete window.__QUILLON__;
  });

  it('shows why the server cannot start under the loading text', async () => {
    const reason = '本地服务无法启动: 找不到程序 /a/quillon-server';
    let asked!: () => void;
    const firstAnswer = new Promise<void>((r) => (asked = r));
    const bridge: DesktopBridge = {
      invoke: async () => {
        asked();
        throw reason;
      },
      listen: () => () => {},
    };
    window.__QUILLON__ = bridge;
    const { AuthGate } = await import('./AuthGate');
    const { accountStore } = await import('./store');
    const { lookupConnection } = await import('../api/connection');
    accountStore.setState({
      ready: false,
      status: null,
      // The look-up goes on for its tries; the gate is not ready meanwhile.
      refreshStatus: async () => {
        void lookupConnection().catch(() => {});
      },
    });
    render(<AuthGate>应用</AuthGate>);
    expect(screen.getByText('加载中…')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => {
      await firstAnswer;
    });
    expect(screen.getByText('加载中…')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe(reason);
    expect(screen.queryByText('应用')).toBeNull();
  });
});
