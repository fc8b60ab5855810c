import { describe, expect, it } from 'vitest';
import type { Model } from '../types';
import { cacheSpace, clearedText, deviceOptions, formOf, isSpeechModel, megabytes, modelOptions, preferenceChange, shownScriptModel, speechModels } from './rules';

const m = (id: string, category = '语音', capabilities: string[] | null = null, label = id): Model => ({ id, label, category, capabilities });

describe('settings rules', () => {
  it.each([
    ['qwen-asr-tts', ['tts'], true],
    ['paraformer-v2', null, false],
    ['voice-enrollment', [], false],
    ['CosyVoice-V3', null, true],
    ['qwen3-tts-flash', null, true],
    ['whisper', null, false],
  ])('%s with %j is a speech model: %s', (id, caps, want) => {
    expect(isSpeechModel(m(id, '语音', caps as string[] | null))).toBe(want);
  });

  it('lists only speech-category models that pass', () => {
    expect(speechModels([m('cosyvoice-a'), m('cosyvoice-b', '文本'), m('paraformer')]).map((x) => x.id)).toStrictEqual(['cosyvoice-a']);
  });

  it('offers an unlisted current model right after the cloud default', () => {
    const list = [m('a', '文本', null, 'A 模型')];
    expect(modelOptions(list, 'old')).toStrictEqual([
      { value: '', label: '默认（云端下发）' },
      { value: 'old', label: 'old' },
      { value: 'a', label: 'A 模型' },
    ]);
    expect(modelOptions(list, 'a').map((o) => o.value)).toStrictEqual(['', 'a']);
    expect(modelOptions(list, '').map((o) => o.value)).toStrictEqual(['', 'a']);
  });

  it('labels devices by default and kind', () => {
    expect(
      deviceOptions([
        { id: 'v', name: 'BlackHole', default: true, kind: 'virtual' },
        { id: 'w', name: '耳机', default: false, kind: 'wired' },
        { id: 'b', name: '扬声器', default: false, kind: 'builtin' },
      ]).map((o) => o.label),
    ).toStrictEqual(['系统默认', 'BlackHole（默认）（虚拟声卡 · 直播伴侣采集）', '耳机（耳机孔 / Type-C 有线 · 手机采集）', '扬声器']);
  });

  it('overlays the answer on the defaults and keeps keys it does not know', () => {
    const f = formOf({ llmModel: 'x', cloudVoiceClone: true, queueLowWatermark: 5 });
    expect(f).toMatchObject({ llmModel: 'x', cloudVoiceClone: true, queueLowWatermark: 5, segmentGapMs: 700, ttsToken: '' });
  });
});

describe('the script model shown', () => {
  const list = [{ id: 'deepseek-v4.1-flash', label: 'DeepSeek', category: '文本', capabilities: [] }];
  it.each([
    ['the stored default the cloud does not list', 'deepseek-chat', list, ''],
    ['empty', '', list, ''],
    ['blank', '  ', list, ''],
    ['a listed model', 'deepseek-v4.1-flash', list, 'deepseek-v4.1-flash'],
    ['an unlisted own choice', 'qwen-max', list, 'qwen-max'],
    ['the stored default when the cloud lists it', 'deepseek-chat', [...list, { id: 'deepseek-chat', label: 'DS', category: '文本', capabilities: [] }], 'deepseek-chat'],
  ])('%s', (_n, current, models, want) => {
    expect(shownScriptModel(models, current)).toBe(want);
  });
  it('offers no entry of its own for the stored default', () => {
    expect(modelOptions(list, shownScriptModel(list, 'deepseek-chat')).map((o) => o.label)).toStrictEqual(['默认（云端下发）', 'DeepSeek']);
  });

  it.each([
    [0, '0 MB'],
    [300 * 1024, '0.3 MB'],
    [4.25 * 1024 ** 2, '4.3 MB'],
    [9.96 * 1024 ** 2, '10 MB'],
    [312.4 * 1024 ** 2, '312 MB'],
    [1024 ** 3, '1024 MB'],
  ])('%d bytes read %s', (bytes, want) => {
    expect(megabytes(bytes)).toBe(want);
  });

  it('writes the space in use against the bound', () => {
    expect(cacheSpace(312 * 1024 ** 2, 1024 ** 3)).toBe('已用 312 MB / 1024 MB');
  });
});

describe('the preferences to save', () => {
  const stored = { speechCacheLimitMB: 1024, autoResume: true };
  it.each([
    ['nothing read yet', { speechCacheLimitMB: 200 }, undefined, null],
    ['nothing changed', { ...stored }, stored, null],
    ['the switch turned off', { ...stored, autoResume: false }, stored, { autoResume: false }],
    ['the bound changed', { ...stored, speechCacheLimitMB: 200 }, stored, { speechCacheLimitMB: 200 }],
    ['both', { speechCacheLimitMB: 200, autoResume: false }, stored, { speechCacheLimitMB: 200, autoResume: false }],
    ['a key the form does not hold yet', { autoResume: false }, stored, { autoResume: false }],
  ])('%s', (_n, form, was, want) => {
    expect(preferenceChange(form, was)).toStrictEqual(want);
  });
});

describe('clearedText', () => {
  const MB = 1024 ** 2;
  const usage = (speech: number, drive: number) => ({ speech: { usedBytes: speech * MB, limitBytes: 1024 * MB, files: 0 }, drive: { usedBytes: drive * MB, limitBytes: 1024 * MB } });
  it.each([
    ['both caches emptied', usage(120, 30), usage(0, 0), '已清理，释放 150 MB'],
    ['a clip queued stays', usage(120, 0), usage(60, 0), '已清理，释放 60 MB'],
    ['a small cache', usage(0.5, 0), usage(0, 0), '已清理，释放 0.5 MB'],
    ['nothing to free', usage(0, 0), usage(0, 0), '已清理，释放 0 MB'],
    ['grown meanwhile', usage(10, 0), usage(20, 0), '已清理，释放 0 MB'],
    ['the space before unknown', null, usage(0, 0), '已清理'],
  ])('%s', (_, before, after, want) => {
    expect(clearedText(before, after)).toBe(want);
  });
});
