import { describe, expect, it } from 'vitest';
import type { TtsOptions } from '../types';
import { choosePreset, effectivePreset, presetLabel, previewHoldMs, previewRequest, SampleLines, voiceShortLabel, type SpeechOptions } from './rules';
import { SpeechOptionsCache } from './speechOptions';

const presets = [
  { id: 'hype', name: '情绪高涨 · 标准带货（推荐）', desc: 'd1', instruction: '语速快' },
  { id: 'warm', name: '热情亲切 · 邻家主播', desc: 'd2', instruction: '亲切' },
];
const options: SpeechOptions = {
  presets,
  voices: [
    { id: 'longanhuan', label: '龙安欢 · 女声 欢脱元气（推荐）' },
    { id: 'v-c1', label: '小芊 · 克隆音色' },
  ],
  cloneOnly: false,
};

describe('preview arguments', () => {
  it.each([
    [{ voice: 'v1', ttsPreset: 'custom', ttsStyle: '慢一点' }, { voice: 'v1', preset: 'custom', instructions: '慢一点' }],
    [{ voice: 'v1', ttsPreset: 'warm', ttsStyle: '慢一点' }, { voice: 'v1', preset: 'warm' }],
    [{ voice: '', ttsPreset: '', ttsStyle: '慢一点' }, { voice: '' }],
  ])('%j gives %j', (tone, want) => {
    expect(previewRequest(tone)).toStrictEqual(want);
  });

  it.each([
    [2000, 'x', 2300],
    [0, 'x'.repeat(30), 6000],
    [0, '  abc  ', 1200],
    [0, 'x'.repeat(100), 12000],
    [-1, '好'.repeat(7), 1400],
  ])('a clip of %d ms for %j holds %d ms', (ms, text, want) => {
    expect(previewHoldMs(ms, text)).toBe(want);
  });

  it('plays the first sample line by default', () => {
    expect(SampleLines.map((l) => l.type)).toEqual(['开场', '留人', '卖点', '价格', '逼单', '互动']);
  });
});

describe('labels', () => {
  it.each([
    ['', '跟随全局默认'],
    ['custom', '自定义语气'],
    ['warm', '热情亲切 · 邻家主播'],
    ['gone', 'gone'],
  ])('preset %j reads %s', (id, want) => expect(presetLabel(options, id)).toBe(want));

  it.each([
    ['', '默认音色'],
    ['longanhuan', '龙安欢'],
    ['v-c1', '小芊'],
    ['unknown-voice', 'unknown-voice'],
  ])('voice %j reads %s', (id, want) => expect(voiceShortLabel(options, id)).toBe(want));
});

describe('preset choice', () => {
  it.each([
    ['the tone own', { voice: '', ttsPreset: 'warm', ttsStyle: '' }, presets, 'warm'],
    ['the first preset', { voice: '', ttsPreset: '', ttsStyle: '' }, presets, 'hype'],
    ['own instructions while none are loaded', { voice: '', ttsPreset: '', ttsStyle: '' }, [], 'custom'],
  ])('shows %s', (_, tone, list, want) => expect(effectivePreset(tone, list)).toBe(want));

  it('copies the shown preset into empty own instructions and keeps written ones', () => {
    const empty = { voice: 'v', ttsPreset: '', ttsStyle: '  ' };
    expect(choosePreset(empty, 'hype', 'custom', presets)).toEqual({ voice: 'v', ttsPreset: 'custom', ttsStyle: '语速快' });
    const written = { voice: 'v', ttsPreset: 'warm', ttsStyle: '我的' };
    expect(choosePreset(written, 'warm', 'custom', presets)).toEqual({ voice: 'v', ttsPreset: 'custom', ttsStyle: '我的' });
    expect(choosePreset(empty, 'hype', 'warm', presets)).toEqual({ voice: 'v', ttsPreset: 'warm', ttsStyle: '  ' });
  });
});

describe('speech options cache', () => {
  const answer: TtsOptions = { presets, voices: null, cloneOnly: true };

  it('asks once per key at a time, keeps successes and retries failures', async () => {
    const asked: (string | undefined)[] = [];
    let fail = true;
    const cache = new SpeechOptionsCache(async (model) => {
      asked.push(model);
      await Promise.resolve();
      if (fail) throw new Error('down');
      return answer;
    });
    const [a, b] = [cache.fetch(), cache.fetch()];
    expect(a).toBe(b);
    await expect(a).rejects.toThrow('down');
    fail = false;
    const got = await cache.fetch();
    expect(got).toEqual({ presets, voices: [], cloneOnly: true });
    await cache.fetch();
    await cache.fetch('');
    await cache.fetch('');
    expect(asked).toEqual([undefined, undefined, '']);
    cache.clear();
    expect(cache.cached()).toBeUndefined();
    await cache.fetch();
    expect(asked).toEqual([undefined, undefined, '', undefined]);
  });
});
