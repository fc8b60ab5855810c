// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { AudioSetup } from '../types';
import { installTexts, installVirtualCable, invokeDesktop, needsDesktopText, readMode, runInstall, writeMode, type InstallDeps } from './logic';

const setup = (n: number): AudioSetup => ({
  platform: 'darwin',
  virtualDevices: Array.from({ length: n }, (_, i) => ({ id: `d${i}`, name: 'BlackHole 2ch', default: false, kind: 'virtual' })),
  wiredDevices: [],
  currentDeviceId: '',
  currentDeviceKind: '',
  ok: false,
  micPermission: 'granted',
});

function memory(initial?: string): Storage {
  const m = new Map<string, string>(initial === undefined ? [] : [['quillon.audioSetupMode', initial]]);
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) } as Storage;
}

describe('the stored way of streaming', () => {
  it.each([
    ['phone', 'phone'],
    ['pc', 'pc'],
    ['Phone', 'pc'],
    [undefined, 'pc'],
  ])('%s reads as %s', (stored, mode) => {
    expect(readMode(() => memory(stored))).toBe(mode);
  });

  it('survives storage that throws', () => {
    const broken = () => {
      throw new Error('denied');
    };
    expect(readMode(broken)).toBe('pc');
    expect(() => writeMode('phone', broken)).not.toThrow();
    const s = memory();
    writeMode('phone', () => s);
    expect(readMode(() => s)).toBe('phone');
  });
});

describe('the one-click install', () => {
  function run(install: () => Promise<boolean>, answers: (AudioSetup | Error)[]) {
    const log: string[] = [];
    let polls = 0;
    const deps: InstallDeps = {
      install,
      audioSetup: async () => {
        const a = answers[Math.min(polls++, answers.length - 1)];
        if (a instanceof Error) throw a;
        return a;
      },
      wait: async (ms) => void log.push(`wait ${ms}`),
      message: (t) => log.push(`message ${t}`),
      error: (t) => log.push(`error ${t}`),
      found: () => log.push('found'),
      alive: () => true,
    };
    return runInstall(deps).then(() => ({ log, polls: () => polls }));
  }

  it('reports an install that was cancelled', async () => {
    const { log } = await run(async () => false, [setup(0)]);
    expect(log).toEqual([`message ${installTexts.opened}`, `message ${installTexts.notDone}`]);
  });

  it('gives the restart advice after five polls without a device, failures counting as misses', async () => {
    const { log, polls } = await run(async () => true, [setup(0), new Error('down'), setup(0)]);
    expect(polls()).toBe(5);
    expect(log.filter((l) => l === 'wait 1500')).toHaveLength(5);
    expect(log.at(-1)).toBe(`message ${installTexts.restart}`);
  });

  it('detects again as soon as a device appears', async () => {
    const { log, polls } = await run(async () => true, [setup(0), setup(1)]);
    expect(polls()).toBe(2);
    expect(log.slice(-2)).toEqual(['found', 'message ']);
  });

  it('shows the failure of the command itself', async () => {
    const { log } = await run(() => Promise.reject('安装包缺失'), []);
    expect(log.slice(-2)).toEqual(['message ', 'error 安装包缺失']);
  });
});

describe('desktop commands', () => {
  it('fail at once outside the desktop program, and pass on a command error as its text', async () => {
    await expect(installVirtualCable()).rejects.toThrow(needsDesktopText);
    window.__QUILLON__ = { invoke: () => Promise.reject('安装包缺失'), listen: () => () => {} };
    try {
      await expect(invokeDesktop('install_virtual_cable')).rejects.toThrow('安装包缺失');
    } finally {
      delete window.__QUILLON__;
    }
  });
});
