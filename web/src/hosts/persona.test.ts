import { describe, expect, it } from 'vitest';
import type { ScriptRule } from '../types';
import type { SpeechOptions } from '../tone';
import {
  avatarPath,
  chooseGender,
  choosePersona,
  cut,
  filterHosts,
  groupsOf,
  hostCounts,
  NewHostDefaults,
  personaLine,
  portraitPath,
  voiceOptions,
  voicesForGender,
} from './persona';

const huan = { id: 'longanhuan', label: '龙安欢 · 女声 欢脱元气（推荐）' };
const yang = { id: 'longanyang', label: '龙安洋 · 男声 阳光' };
const clone = { id: 'v-c1', label: '小芊 · 克隆音色' };
const voices = [huan, yang, clone];

const host = (over: Partial<ScriptRule>): ScriptRule => ({ ...NewHostDefaults, id: 'h', ...over });

describe('portraits', () => {
  it.each([
    ['dialect', 'male', 'senior', '/portraits/5-6.png'],
    ['seller', 'female', 'youth', '/portraits/1-1.png'],
    ['looks', 'female', 'middle', '/portraits/6-2.png'],
    ['expert', '', 'youth', '/portraits/4-1.png'],
    ['seller', 'male', 'child', undefined],
    ['robot', 'male', 'youth', undefined],
  ])('%s %s %s shows %s', (kind, gender, age, want) => expect(portraitPath(kind, gender, age)).toBe(want));

  it('has an avatar per persona type only', () => {
    expect(avatarPath('brand')).toBe('/portraits/avatars/2-1.png');
    expect(avatarPath('')).toBeUndefined();
  });
});

describe('voices by gender', () => {
  it.each([
    ['male', [yang, clone]],
    ['female', [huan, clone]],
    ['', voices],
  ])('%s offers %j', (gender, want) => expect(voicesForGender(voices, gender)).toEqual(want));

  it.each([
    ['a female host keeps her cloned voice for 专业讲解', host({ gender: 'female', voice: 'v-c1' }), 'expert', voices, 'v-c1'],
    ['a male host takes the type voice', host({ gender: 'male', voice: 'v-c1' }), 'expert', voices, 'longanyang'],
    ['a voice outside the gender gives way to its first', host({ gender: 'female', voice: 'x' }), 'expert', voices, 'longanhuan'],
    ['with no options the type voice', host({ gender: 'female', voice: 'x' }), 'expert', [], 'longanyang'],
  ])('%s', (_, form, kind, list, want) => {
    const out = choosePersona(form, kind, list);
    expect(out.voice).toBe(want);
    expect(out.kind).toBe(kind);
    expect(out.ttsPreset).toBe('pro');
  });

  it.each([
    [voices, 'longanyang'],
    [[], 'longanhuan'],
  ])('female to male with %j moves the voice to %s', (list, want) => {
    const out = chooseGender(host({ voice: 'longanhuan' }), 'male', list);
    expect(out).toMatchObject({ gender: 'male', voice: want });
  });

  it('lists a voice the model does not offer, and one the gender hides, before the rest', () => {
    expect(voiceOptions(voices, 'female', 'gone').map((o) => o.value)).toEqual(['', 'gone', 'longanhuan', 'v-c1']);
    expect(voiceOptions(voices, 'female', 'gone')[1].label).toBe('gone（当前语音模型不支持，合成时改用默认音色）');
    expect(voiceOptions(voices, 'female', 'longanyang').map((o) => o.value)).toEqual(['', 'longanyang', 'longanhuan', 'v-c1']);
    expect(voiceOptions([], 'female', 'gone').map((o) => o.value)).toEqual(['']);
  });
});

describe('host list', () => {
  const hosts = [
    host({ id: 'a', name: '小美', voice: 'longanhuan' }),
    host({ id: 'b', name: 'Amy', voice: 'longanyang', enabled: false, group: '大促' }),
    host({ id: 'c', name: '老王', voice: 'v-c1', group: '大促' }),
  ];
  const loaded: SpeechOptions = { presets: [], voices, cloneOnly: false };
  const unloaded: SpeechOptions = { presets: [], voices: [], cloneOnly: false };

  it('counts all, enabled and disabled', () => expect(hostCounts(hosts)).toEqual({ all: 3, enabled: 2, disabled: 1 }));

  it.each([
    ['all', '', loaded, ['a', 'b', 'c']],
    ['disabled', '', loaded, ['b']],
    ['enabled', '', loaded, ['a', 'c']],
    ['all', ' 龙安 ', loaded, ['a', 'b']],
    ['enabled', '龙安', loaded, ['a']],
    ['all', '龙安', unloaded, []],
    ['all', 'LONGANYANG', unloaded, ['b']],
    ['all', 'amy', loaded, ['b']],
    ['all', '小芊', loaded, ['c']],
  ] as const)('%s with %j', (state, q, opts, want) => {
    expect(filterHosts(hosts, state, q, opts).map((h) => h.id)).toEqual(want);
  });

  it('knows the groups in order of first appearance', () => expect(groupsOf(hosts)).toEqual(['大促']));

  it.each([
    [{ kind: 'seller', gender: 'female', age: 'youth' }, '带货达人 · 女 · 青年'],
    [{ kind: '', gender: 'male', age: '' }, '男'],
    [{ kind: 'brand', gender: '', age: '' }, '品牌官方'],
    [{ kind: '', gender: '', age: '' }, ''],
  ])('%j is described as %j', (h, want) => expect(personaLine(h)).toBe(want));

  it('cuts names by whole characters', () => {
    expect(cut('一二三四五六七八九十一二三四五六七八九十一二三四五', 20)).toBe('一二三四五六七八九十一二三四五六七八九十');
    expect(cut('😀'.repeat(21), 20)).toBe('😀'.repeat(20));
  });
});
