import { describe, expect, it } from 'vitest';
import { driveAppLabel, DriveObjectUrls, driveRefId, formatBytes } from './drive';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 * 3, '3.0 MB'],
    [5 * 1024 ** 4, '5.0 TB'],
    [2 * 1024 ** 5, '2048.0 TB'],
  ])('%d is %s', (n, want) => expect(formatBytes(n)).toBe(want));
});

describe('drive references', () => {
  it.each([
    ['cloud:f1', 'f1'],
    ['https://img.example/a.png', undefined],
    ['', undefined],
  ])('%j refers to %j', (src, want) => expect(driveRefId(src)).toBe(want));

  it('names our application first and an unknown one by its id', () => {
    expect(driveAppLabel('live')).toBe('Tovanne Dari 直播');
    expect(driveAppLabel('other-app')).toBe('other-app');
  });
});

describe('object URLs', () => {
  function rig() {
    const asked: string[] = [];
    const revoked: string[] = [];
    let fail = false;
    const urls = new DriveObjectUrls({
      blob: async (id) => {
        asked.push(id);
        if (fail) throw new Error('文件不存在');
        return new Blob([id]);
      },
      create: () => `blob:${asked.length}`,
      revoke: (u) => revoked.push(u),
    });
    return { urls, asked, revoked, failNext: (v: boolean) => (fail = v) };
  }

  it('downloads once per id for concurrent callers', async () => {
    const r = rig();
    const [a, b] = [r.urls.get('f1'), r.urls.get('f1')];
    expect(await a).toBe(await b);
    await r.urls.get('f1');
    expect(r.asked).toEqual(['f1']);
  });

  it('tries a failed download again', async () => {
    const r = rig();
    r.failNext(true);
    await expect(r.urls.get('f1')).rejects.toThrow('文件不存在');
    r.failNext(false);
    expect(await r.urls.get('f1')).toBe('blob:2');
  });

  it('releases a forgotten URL and downloads afresh', async () => {
    const r = rig();
    const first = await r.urls.get('f1');
    r.urls.forget('f1');
    await Promise.resolve();
    expect(r.revoked).toEqual([first]);
    await r.urls.get('f1');
    expect(r.asked).toEqual(['f1', 'f1']);
  });
});
