// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeBridge, type Handler } from '../testing/fakeBridge';
import { renderThemed } from '../testing/render';
import { afterCheck, readDismissed, writeDismissed } from './dismissed';
import { installAsking } from './install';
import { UpdateBanner } from './UpdateBanner';
import {
  createUpdateService,
  DISMISSED_KEY,
  INSTALL_ID_KEY,
  NO_PENDING_UPDATE,
  progressFolder,
  ROOM_LIVE_REFUSAL,
  type ProgressEvent,
} from './service';

afterEach(cleanup);

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

const broken = {
  getItem: (): string | null => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('denied');
  },
};

const offer = (version: string) => ({ version, currentVersion: '1.0.24', body: ' 修复 \n' });

function setup(handlers: Record<string, Handler>, storage = memoryStorage()) {
  const bridge = fakeBridge(handlers);
  const service = createUpdateService({ bridge: () => bridge, storage: () => storage, randomId: () => 'id-1' });
  return { bridge, service, storage };
}

describe('progress', () => {
  it.each<[string, ProgressEvent[], number[]]>([
    ['known length', [{ event: 'Started', contentLength: 200 }, { event: 'Progress', chunkLength: 100 }, { event: 'Progress', chunkLength: 99 }, { event: 'Progress', chunkLength: 1 }, { event: 'Finished' }], [0, 50, 99, 99, 100]],
    ['unknown length', [{ event: 'Started' }, { event: 'Progress', chunkLength: 5000 }, { event: 'Finished' }], [0, 0, 100]],
  ])('%s', (_, events, want) => {
    const got: number[] = [];
    const fold = progressFolder((p) => got.push(p));
    events.forEach(fold);
    expect(got).toEqual(want);
  });
});

describe('service', () => {
  it('makes the install id once and sends it on every check; no id when storage fails', async () => {
    const { bridge, service, storage } = setup({ updater_check: () => null });
    await service.checkForUpdate();
    await service.checkForUpdate();
    expect(storage.data.get(INSTALL_ID_KEY)).toBe('id-1');
    expect(bridge.calls.map((c) => c.args)).toEqual([{ installId: 'id-1' }, { installId: 'id-1' }]);
    const b = setup({ updater_check: () => null }, broken as never);
    await b.service.checkForUpdate();
    expect(b.bridge.calls[0].args).toEqual({ installId: '' });
  });

  it('downloads, then switches (the desktop program relaunches by itself); a later check that finds none empties it', async () => {
    let found: unknown = offer('1.0.25');
    const { bridge, service } = setup({
      updater_check: () => found,
      updater_download: () => {
        bridge.emit('updater-progress', { event: 'Started', contentLength: 10 });
        bridge.emit('updater-progress', { event: 'Progress', chunkLength: 10 });
        bridge.emit('updater-progress', { event: 'Finished' });
        return null;
      },
      updater_install: () => null,
    });
    expect(await service.checkForUpdate()).toEqual({ version: '1.0.25', currentVersion: '1.0.24', notes: '修复' });
    const seen: number[] = [];
    await service.installUpdate((p) => seen.push(p));
    expect(seen).toEqual([0, 99, 100, 100]);
    expect(bridge.calls.map((c) => c.name)).toEqual(['updater_check', 'updater_download', 'updater_install']);
    expect(bridge.calls[1].args).toEqual({ version: '1.0.25' });
    expect(bridge.calls[2].args).toEqual({ version: '1.0.25' });
    expect(bridge.listenerCount('updater-progress')).toBe(0);
    found = null;
    await service.checkForUpdate();
    await expect(service.installUpdate(() => {})).rejects.toThrow(NO_PENDING_UPDATE);
  });

  it('a refused download rejects with the updater text, ends no room and switches nothing', async () => {
    const { bridge, service } = setup({
      updater_check: () => offer('1.0.25'),
      updater_download: () => {
        throw '更新包校验失败: 更新包的签名不符';
      },
    });
    await service.checkForUpdate();
    let ended = 0;
    await expect(service.installUpdate(() => {}, async () => void ended++)).rejects.toBe('更新包校验失败: 更新包的签名不符');
    expect(ended).toBe(0);
    expect(bridge.calls.map((c) => c.name)).toEqual(['updater_check', 'updater_download']);
  });

  it('ends the room between the verified download and the switch', async () => {
    const order: string[] = [];
    const { service } = setup({
      updater_check: () => offer('1.0.25'),
      updater_download: () => {
        order.push('download');
        return null;
      },
      updater_install: () => {
        order.push('install');
        return null;
      },
    });
    await service.checkForUpdate();
    await service.installUpdate(() => {}, async () => void order.push('end room'));
    expect(order).toEqual(['download', 'end room', 'install']);
  });

  it('a failed switch or relaunch can be tried again: the pending update stays', async () => {
    let installs = 0;
    const { bridge, service } = setup({
      updater_check: () => offer('1.0.25'),
      updater_download: () => null,
      updater_install: () => {
        if (++installs === 1) throw '重启失败: 新版本没有启动（详情见日志）';
        return null;
      },
    });
    await service.checkForUpdate();
    await expect(service.installUpdate(() => {})).rejects.toBe('重启失败: 新版本没有启动（详情见日志）');
    await service.installUpdate(() => {});
    expect(bridge.calls.map((c) => c.name)).toEqual(['updater_check', 'updater_download', 'updater_install', 'updater_download', 'updater_install']);
    expect(bridge.calls.map((c) => c.name)).not.toContain('app_relaunch');
  });

  it('the last install error comes from the desktop program; none without it', async () => {
    expect(await setup({ updater_last_error: () => '安装更新失败: x' }).service.lastInstallError()).toBe('安装更新失败: x');
    expect(await setup({ updater_last_error: () => null }).service.lastInstallError()).toBe('');
    expect(await setup({}).service.lastInstallError()).toBe('');
  });
});

describe('"稍后"', () => {
  it('the dismissed version survives a restart; a newer one shows; storage failures forget', () => {
    const s = memoryStorage();
    writeDismissed(() => s, '1.0.25');
    const atMount = readDismissed(() => s);
    expect(afterCheck(null, offer('1.0.25') as never, atMount)).toBeNull();
    expect(afterCheck(null, { version: '1.0.26', currentVersion: '', notes: '' }, atMount)?.version).toBe('1.0.26');
    // A check that finds nothing keeps what is shown.
    const shown = { version: '1.0.26', currentVersion: '', notes: '' };
    expect(afterCheck(shown, null, atMount)).toBe(shown);
    writeDismissed(() => broken as never, '1.0.27');
    expect(readDismissed(() => broken as never)).toBe('');
  });

  it('in the banner: hidden at once, back at the next periodic check in the same run, hidden after a remount', async () => {
    const storage = memoryStorage();
    const { service } = setup({ updater_check: () => offer('1.0.25') }, storage);
    const view = renderThemed(<UpdateBanner service={service} storage={() => storage} checkEveryMs={40} log={() => {}} />);
    expect(await screen.findByText('v1.0.25')).toBeTruthy();
    fireEvent.click(screen.getByText('稍后'));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    expect(storage.data.get(DISMISSED_KEY)).toBe('1.0.25');
    expect(await screen.findByText('v1.0.25', {}, { timeout: 2000 })).toBeTruthy();
    view.unmount();

    renderThemed(<UpdateBanner service={service} storage={() => storage} checkEveryMs={40} log={() => {}} />);
    await act(() => new Promise((r) => setTimeout(r, 150)));
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });

  it('a failed install shows its text after " · " and the buttons return', async () => {
    const storage = memoryStorage();
    const { service } = setup(
      {
        updater_check: () => offer('1.0.25'),
        updater_download: () => {
          throw '下载更新失败: HTTP 404';
        },
      },
      storage,
    );
    renderThemed(<UpdateBanner service={service} storage={() => storage} log={() => {}} />);
    fireEvent.click(await screen.findByText('立即更新'));
    expect(await screen.findByText('下载更新失败: HTTP 404')).toBeTruthy();
    expect(screen.getByText('立即更新')).toBeTruthy();
    expect(screen.getByTestId('update-banner').textContent).toContain('修复 · 下载更新失败');
  });

  it('the error of an install before a reload shows again after it', async () => {
    const storage = memoryStorage();
    const { service } = setup(
      { updater_check: () => offer('1.0.25'), updater_last_error: () => '安装更新失败: 无法切换到新版本（详情见日志）' },
      storage,
    );
    const first = renderThemed(<UpdateBanner service={service} storage={() => storage} log={() => {}} />);
    expect(await screen.findByText('安装更新失败: 无法切换到新版本（详情见日志）')).toBeTruthy();
    expect(screen.getByText('立即更新')).toBeTruthy();
    first.unmount();
  });

  it('an old install error shows after one reload only; a new attempt that fails the same shows it again', async () => {
    const storage = memoryStorage();
    const failure = '安装更新失败: 无法切换到新版本（详情见日志）';
    const { service } = setup(
      {
        updater_check: () => offer('1.0.25'),
        updater_last_error: () => failure,
        updater_download: () => {
          throw failure;
        },
      },
      storage,
    );
    const page = () => renderThemed(<UpdateBanner service={service} storage={() => storage} log={() => {}} />);
    const reloaded = page();
    expect(await screen.findByText(failure)).toBeTruthy();
    reloaded.unmount();
    // The next reload: the banner shows the update, not the old failure.
    const again = page();
    await screen.findByText('立即更新');
    await act(async () => {});
    expect(screen.queryByText(failure)).toBeNull();
    // A new attempt that fails: its page shows the text, and so does the page after its reload.
    fireEvent.click(screen.getByText('立即更新'));
    expect(await screen.findByText(failure)).toBeTruthy();
    again.unmount();
    page();
    expect(await screen.findByText(failure)).toBeTruthy();
  });
});

// The server's rooms as the update flow sees them: the live state (switchable) and the stops asked
// for; a stop fails with stopFails.
function fakeRooms(state = 'idle', roomId = '') {
  const rooms = {
    now: { state, roomId },
    stops: [] as string[],
    reasons: [] as (string | undefined)[],
    stopFails: '',
    current: async () => rooms.now as never,
    stop: async (id: string, reason?: string) => {
      rooms.stops.push(id);
      rooms.reasons.push(reason);
      if (rooms.stopFails) throw new Error(rooms.stopFails);
      rooms.now = { state: 'idle', roomId: '' };
      return { state: 'idle' as const };
    },
  };
  return rooms;
}

// The desktop program's install: it refuses the switch while the server says a room is live.
function switchingBridge(rooms: ReturnType<typeof fakeRooms>) {
  return {
    updater_check: () => offer('1.0.25'),
    updater_download: () => null,
    updater_install: () => {
      if (rooms.now.state === 'running') throw ROOM_LIVE_REFUSAL;
      return null;
    },
  };
}

describe('a room live at the switch', () => {
  // now: the server's live state at the switch (idleAtClick: it said idle when the page looked).
  it.each<[string, { state: string; roomId: string }, { roomId: string } | null, boolean, unknown, string[], string[]]>([
    ['nothing live', { state: 'idle', roomId: '' }, null, false, { installed: true }, ['updater_download', 'updater_install'], []],
    ['live at the click: asked first, nothing downloaded', { state: 'running', roomId: 'r1' }, null, false, { askLive: 'r1' }, [], []],
    [
      'live at the switch only (it went live during the download): asked again, nothing stopped',
      { state: 'running', roomId: 'r2' },
      null,
      true,
      { askLive: 'r2' },
      ['updater_download', 'updater_install'],
      [],
    ],
    ['answered: the room stopped, then switched', { state: 'running', roomId: 'r1' }, { roomId: 'r1' }, false, { installed: true }, ['updater_download', 'updater_install'], ['r1']],
    ['answered without the id: the room on air is stopped', { state: 'running', roomId: 'r3' }, { roomId: '' }, false, { installed: true }, ['updater_download', 'updater_install'], ['r3']],
  ])('%s', async (_, now, asked, idleAtClick, want, commands, stops) => {
    const rooms = fakeRooms(now.state, now.roomId);
    const { bridge, service } = setup(switchingBridge(rooms));
    await service.checkForUpdate();
    bridge.calls.length = 0;
    let reads = 0;
    const current = () => (idleAtClick && reads++ === 0 ? Promise.resolve({ state: 'idle', roomId: '' } as never) : rooms.current());
    const outcome = await installAsking(service, { current, stop: rooms.stop }, asked, () => {}, () => {});
    expect(outcome).toEqual(want);
    expect(bridge.calls.map((c) => c.name)).toEqual(commands);
    expect(rooms.stops).toEqual(stops);
    // Stopped for the update, which is never resumed by itself.
    expect(rooms.reasons).toEqual(stops.map(() => 'update'));
  });

  it('a stop that fails switches nothing and says why', async () => {
    const rooms = fakeRooms('running', 'r1');
    rooms.stopFails = '停止失败: 本地服务出错';
    const { bridge, service } = setup(switchingBridge(rooms));
    await service.checkForUpdate();
    await expect(installAsking(service, rooms, { roomId: 'r1' }, () => {}, () => {})).rejects.toThrow('停止失败: 本地服务出错');
    expect(bridge.calls.map((c) => c.name)).toEqual(['updater_check', 'updater_download']);
  });

  it('in the banner: the room that went live during the download keeps its broadcast until the operator answers', async () => {
    const rooms = fakeRooms();
    let finishDownload = () => {};
    const handlers = {
      ...switchingBridge(rooms),
      updater_download: () => new Promise((done) => (finishDownload = () => done(null))),
    };
    const { bridge, service } = setup(handlers);
    renderThemed(<UpdateBanner service={service} rooms={rooms} log={() => {}} />);
    fireEvent.click(await screen.findByText('立即更新'));
    await screen.findByText('更新中 0%');
    rooms.now = { state: 'running', roomId: 'r1' };
    await act(async () => finishDownload());
    expect(await screen.findByText('结束直播并更新')).toBeTruthy();
    // Nobody answers: the question stays, nothing is stopped, nothing is switched.
    expect(rooms.stops).toEqual([]);
    expect(rooms.now.state).toBe('running');
    expect(bridge.calls.filter((c) => c.name === 'updater_install')).toHaveLength(1);
    expect(screen.queryByText(ROOM_LIVE_REFUSAL)).toBeNull();

    fireEvent.click(screen.getByText('结束直播并更新'));
    await act(async () => finishDownload());
    await screen.findByText('即将重启…');
    expect(rooms.stops).toEqual(['r1']);
    expect(bridge.calls.filter((c) => c.name === 'updater_install')).toHaveLength(2);
  });

  it('in the banner: the room agreed to ended during the download and another went live: asked about that one, nothing stopped', async () => {
    const rooms = fakeRooms('running', 'r1');
    // As the server's stop route: only the room on air can be stopped.
    const server = {
      current: rooms.current,
      stop: (id: string, reason?: string) => (id === rooms.now.roomId ? rooms.stop(id, reason) : Promise.reject(new Error('该直播间没有在直播'))),
    };
    let finishDownload = () => {};
    const handlers = {
      ...switchingBridge(rooms),
      updater_download: () => new Promise((done) => (finishDownload = () => done(null))),
    };
    const { bridge, service } = setup(handlers);
    renderThemed(<UpdateBanner service={service} rooms={server} log={() => {}} />);
    fireEvent.click(await screen.findByText('立即更新'));
    fireEvent.click(await screen.findByText('结束直播并更新'));
    await screen.findByText('更新中 0%');
    // Room A is stopped by hand and room B started while the download runs.
    rooms.now = { state: 'running', roomId: 'r2' };
    await act(async () => finishDownload());
    expect(await screen.findByText('结束直播并更新')).toBeTruthy();
    expect(screen.queryByText('该直播间没有在直播')).toBeNull();
    expect(rooms.stops).toEqual([]);
    expect(bridge.calls.map((c) => c.name)).not.toContain('updater_install');

    fireEvent.click(screen.getByText('结束直播并更新'));
    await act(async () => finishDownload());
    await screen.findByText('即将重启…');
    expect(rooms.stops).toEqual(['r2']);
    expect(rooms.reasons).toEqual(['update']);
  });

  it('in the banner: a failed stop shows its error, switches nothing, and the buttons return', async () => {
    const rooms = fakeRooms('running', 'r1');
    rooms.stopFails = '该直播间没有在直播';
    const { bridge, service } = setup(switchingBridge(rooms));
    renderThemed(<UpdateBanner service={service} rooms={rooms} log={() => {}} />);
    fireEvent.click(await screen.findByText('立即更新'));
    fireEvent.click(await screen.findByText('结束直播并更新'));
    expect(await screen.findByText('该直播间没有在直播')).toBeTruthy();
    expect(screen.getByText('立即更新')).toBeTruthy();
    expect(bridge.calls.map((c) => c.name)).not.toContain('updater_install');
  });

  it('in the banner: a double click before the live state is known starts one install', async () => {
    let known = (_: unknown) => {};
    const rooms = { ...fakeRooms(), current: () => new Promise<never>((done) => (known = done as never)) };
    const { bridge, service } = setup({ updater_check: () => offer('1.0.25'), updater_download: () => new Promise(() => {}) });
    renderThemed(<UpdateBanner service={service} rooms={rooms} log={() => {}} />);
    const button = await screen.findByText('立即更新');
    fireEvent.click(button);
    fireEvent.click(button);
    await act(async () => known({ state: 'idle', roomId: '' }));
    await screen.findByText('更新中 0%');
    expect(bridge.calls.filter((c) => c.name === 'updater_download')).toHaveLength(1);
    expect(screen.queryByText('更新正在进行')).toBeNull();
  });
});
