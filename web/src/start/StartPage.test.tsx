// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../testing/fakeBridge';
import { StartPage } from './StartPage';

afterEach(cleanup);

describe('StartPage', () => {
  it('says so outside the desktop program', () => {
    render(<StartPage bridge={undefined} />);
    expect(screen.getByText('未在桌面客户端中运行')).toBeTruthy();
  });

  it('shows the connection the bridge answers, then the next one announced', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const bridge = fakeBridge({
      get_connection: () => ({ port: 4321, token: 't' }),
      app_version: () => '1.0.24',
    });
    render(<StartPage bridge={bridge} />);
    expect(await screen.findByText('127.0.0.1:4321')).toBeTruthy();
    expect(screen.getByText('v1.0.24')).toBeTruthy();
    await act(async () => bridge.emit('sidecar-ready', { port: 5555, token: 'u' }));
    expect(screen.getByText('127.0.0.1:5555')).toBeTruthy();
    expect(console.info).toHaveBeenCalledWith('[connection] ready on port 5555');
  });
});
