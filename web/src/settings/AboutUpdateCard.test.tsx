// @vitest-environment jsdom
import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { fakeBridge } from '../testing/fakeBridge';
import { renderThemed } from '../testing/render';
import { createUpdateService, ROOM_LIVE_REFUSAL } from '../update';
import { AboutUpdateCard } from './AboutUpdateCard';

afterEach(cleanup);

it('a room that went live before the switch is asked about again; the update stays offered', async () => {
  let now = { state: 'idle', roomId: '' };
  const stops: string[] = [];
  const rooms = {
    current: async () => now as never,
    stop: async (id: string) => {
      stops.push(id);
      now = { state: 'idle', roomId: '' };
      return { state: 'idle' as const };
    },
  };
  const bridge = fakeBridge({
    app_version: () => '1.0.24',
    updater_check: () => ({ version: '1.0.25', currentVersion: '1.0.24', body: '' }),
    updater_download: () => {
      now = { state: 'running', roomId: 'r1' }; // live during the download
      return null;
    },
    updater_install: () => {
      if (now.state === 'running') throw ROOM_LIVE_REFUSAL;
      return null;
    },
  });
  const service = createUpdateService({ bridge: () => bridge, storage: () => undefined, randomId: () => 'id' });
  renderThemed(<AboutUpdateCard service={service} rooms={rooms} />);
  fireEvent.click(await screen.findByText('检查更新'));
  fireEvent.click(await screen.findByText('更新到 v1.0.25'));
  fireEvent.click(await screen.findByText('结束直播并更新'));
  await screen.findByText('即将重启…');
  expect(stops).toEqual(['r1']);
  expect(bridge.calls.filter((c) => c.name === 'updater_install')).toHaveLength(2);
});
