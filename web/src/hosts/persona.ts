// The persona catalogue and the tables and small rules that name, picture and filter virtual
// hosts.
import type { ScriptRule, Voice } from '../types';
import { isClonedVoice, shortName, voiceShortLabel, type SpeechOptions } from '../tone';

export interface Persona {
  id: string;
  name: string;
  desc: string;
  voice: string;
  preset: string;
  portrait: number;
}

export const PersonaCatalogue: readonly Persona[] = [
  { id: 'seller', name: '带货达人', desc: '节奏快、会逼单,适合大多数带货直播', voice: 'longanhuan', preset: 'hype', portrait: 1 },
  { id: 'brand', name: '品牌官方', desc: '稳重可信,讲品牌故事和品质', voice: 'longanhuan', preset: 'pro', portrait: 2 },
  { id: 'seeding', name: '种草达人', desc: '像朋友分享,适合美妆、家居', voice: 'longanhuan', preset: 'gentle', portrait: 3 },
  { id: 'expert', name: '专业讲解', desc: '讲成分和参数,适合数码、护肤', voice: 'longanyang', preset: 'pro', portrait: 4 },
  { id: 'dialect', name: '方言主播', desc: '四川话、北京话等,亲切有记忆点', voice: 'longanyang', preset: 'warm', portrait: 5 },
  { id: 'looks', name: '颜值主播', desc: '温柔亲和,适合服饰穿搭', voice: 'longanhuan', preset: 'gentle', portrait: 6 },
];

export const GenderOptions = [
  { value: 'female', label: '女' },
  { value: 'male', label: '男' },
] as const;

export const AgeOptions = [
  { value: 'youth', label: '青年' },
  { value: 'middle', label: '中年' },
  { value: 'senior', label: '老年' },
] as const;

export const HostCategories = ['服饰内衣', '美妆个护', '食品饮料', '家居日用', '数码家电', '母婴用品', '运动户外', '其他'] as const;

export const nameLimit = 20;
export const notesLimit = 10000;

export type HostForm = Omit<ScriptRule, 'id'>;

export const NewHostDefaults: Readonly<HostForm> = Object.freeze({
  name: '',
  template: '',
  enabled: true,
  voice: 'longanhuan',
  ttsPreset: 'hype',
  ttsStyle: '',
  kind: 'seller',
  gender: 'female',
  age: 'youth',
  category: '',
  group: '',
});

export const personaOf = (kind: string) => PersonaCatalogue.find((p) => p.id === kind);

export const personaLabel = (kind: string) => personaOf(kind)?.name ?? '';
export const genderLabel = (gender: string) => GenderOptions.find((g) => g.value === gender)?.label ?? '';
export const ageLabel = (age: string) => AgeOptions.find((a) => a.value === age)?.label ?? '';

export function portraitPath(kind: string, gender: string, age: string): string | undefined {
  const p = personaOf(kind);
  const ageIndex = AgeOptions.findIndex((a) => a.value === age);
  if (!p || ageIndex < 0) return undefined;
  const look = (gender === 'male' ? 4 : 1) + ageIndex;
  return `/portraits/${p.portrait}-${look}.png`;
}

export function avatarPath(kind: string): string | undefined {
  const p = personaOf(kind);
  return p ? `/portraits/avatars/${p.portrait}-1.png` : undefined;
}

// The voices of a gender, cloned voices always among them, in list order.
export function voicesForGender(voices: readonly Voice[], gender: string): Voice[] {
  const word = gender === 'male' ? '男声' : gender === 'female' ? '女声' : '';
  if (!word) return [...voices];
  return voices.filter((v) => v.label.includes(word) || isClonedVoice(v));
}

const hasVoice = (list: readonly Voice[], id: string) => list.some((v) => v.id === id);

// The form after choosing a persona type: its preset, and its voice if the gender allows.
export function choosePersona(form: HostForm, kind: string, voices: readonly Voice[]): HostForm {
  const p = personaOf(kind);
  if (!p) return form;
  const list = voicesForGender(voices, form.gender);
  const voice = hasVoice(list, p.voice) ? p.voice : hasVoice(list, form.voice) ? form.voice : (list[0]?.id ?? p.voice);
  return { ...form, kind: p.id, ttsPreset: p.preset, voice };
}

// The form after choosing a gender: a voice the new gender does not offer gives way.
export function chooseGender(form: HostForm, gender: string, voices: readonly Voice[]): HostForm {
  const list = voicesForGender(voices, gender);
  const voice = list.length === 0 || hasVoice(list, form.voice) ? form.voice : list[0].id;
  return { ...form, gender, voice };
}

export interface Option {
  value: string;
  label: string;
}

export const followGlobal = '跟随全局默认(设置页)';

// The editor's voice choices: the global default, a stored voice the model no longer offers,
// the current voice when the gender filter hides it, then the voices of the gender.
export function voiceOptions(voices: readonly Voice[], gender: string, current: string): Option[] {
  const out: Option[] = [{ value: '', label: followGlobal }];
  if (current !== '' && voices.length > 0 && !hasVoice(voices, current)) {
    out.push({ value: current, label: `${current}（当前语音模型不支持，合成时改用默认音色）` });
  }
  const list = voicesForGender(voices, gender);
  const own = voices.find((v) => v.id === current);
  if (own && !hasVoice(list, current)) out.push({ value: own.id, label: own.label });
  for (const v of list) out.push({ value: v.id, label: v.label });
  return out;
}

// The short voice name of the editor's preview button.
export function previewVoiceName(voices: readonly Voice[], voice: string): string {
  const v = voices.find((x) => x.id === voice);
  return v ? shortName(v.label) : voice || '默认音色';
}

// The distinct non-empty groups in order of first appearance.
export function groupsOf(hosts: readonly ScriptRule[]): string[] {
  const seen: string[] = [];
  for (const h of hosts) if (h.group && !seen.includes(h.group)) seen.push(h.group);
  return seen;
}

export type StateFilter = 'all' | 'enabled' | 'disabled';

export function hostCounts(hosts: readonly ScriptRule[]): { all: number; enabled: number; disabled: number } {
  const enabled = hosts.filter((h) => h.enabled).length;
  return { all: hosts.length, enabled, disabled: hosts.length - enabled };
}

// The hosts that pass the state filter and the search (by name and short voice name), in order.
export function filterHosts(hosts: readonly ScriptRule[], state: StateFilter, query: string, options: SpeechOptions): ScriptRule[] {
  const q = query.trim().toLowerCase();
  return hosts.filter((h) => {
    if (state === 'enabled' && !h.enabled) return false;
    if (state === 'disabled' && h.enabled) return false;
    if (q === '') return true;
    return `${h.name} ${voiceShortLabel(options, h.voice)}`.toLowerCase().includes(q);
  });
}

// The muted line of a host card: persona, then gender and age.
export function personaLine(h: Pick<ScriptRule, 'kind' | 'gender' | 'age'>): string {
  const parts: string[] = [];
  const p = personaLabel(h.kind);
  if (p) parts.push(p);
  const ga = [genderLabel(h.gender), ageLabel(h.age)].filter(Boolean).join(' · ');
  if (ga) parts.push(ga);
  return parts.join(' · ');
}

// A text cut to its first n characters (whole code points).
export function cut(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length <= n ? text : chars.slice(0, n).join('');
}

// The hosts a room may be set up with.
export const enabledHosts = (hosts: readonly ScriptRule[]) => hosts.filter((h) => h.enabled);
