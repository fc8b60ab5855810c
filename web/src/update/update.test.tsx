// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeBridge, type Handler } from '../testing/fakeBridge';
import { renderThemed } from '../testing/render';
import { afterCheck, readDismissed, writeDismissed } from './dismissed';
import { UpdateBanner } from './UpdateBanner';
import {
  createUpdateService,
  DISMISSED_KEY,
  INSTALL_ID_KEY,
  NO_PENDING_UPDATE,
  progressFolder,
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
        throw '更新包校验失败: the signature does not match the file';
      },
    });
    await service.checkForUpdate();
    let ended = 0;
    await expect(service.installUpdate(() => {}, async () => void ended++)).rejects.toBe('更新包校验失败: the signature does not match the file');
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
        if (++installs === 1) throw '重启失败: no such program';
        return null;
      },
    });
    await service.checkForUpdate();
    await expect(service.installUpdate(() => {})).rejects.toBe('重启失败: no such program');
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
      { updater_check: () => offer('1.0.25'), updater_last_error: () => '安装更新失败: move the new version' },
      storage,
    );
    renderThemed(<UpdateBanner service={service} storage={() => storage} log={() => {}} />);
    expect(await screen.findByText('安装更新失败: move the new version')).toBeTruthy();
    expect(screen.getByText('立即更新')).toBeTruthy();
  });
});
