// The settings form's rules: the defaults under the stored record, the model lists of the
// catalogue, the options of the model and device selects, the change of this machine's
// preferences and the caches' space.
import { deviceKindSuffix, type SelectOption } from '../kit';
import type { CacheUsage, Config, ConfigReply, Device, Model, Preferences } from '../types';

export const defaultConfig: Config = Object.freeze({
  llmBaseUrl: '',
  llmApiKey: '',
  llmModel: '',
  ttsProvider: '',
  ttsAppId: '',
  ttsToken: '',
  ttsSecret: '',
  ttsStyle: '',
  ttsPreset: '',
  ttsVoice: '',
  ttsModel: '',
  defaultDeviceId: '',
  queueLowWatermark: 2,
  segmentGapMs: 700,
}) as Config;

// The form: the defaults overlaid with the server's record; keys the page does not know (such as
// cloudVoiceClone) ride along and go back with the next save.
export type SettingsForm = Config & Partial<Pick<ConfigReply, 'cloudVoiceClone'>>;

export function formOf(answer: Partial<ConfigReply> | null | undefined): SettingsForm {
  const out: Record<string, unknown> = { ...defaultConfig };
  if (answer && typeof answer === 'object') {
    for (const [k, v] of Object.entries(answer)) if (v !== undefined && v !== null) out[k] = v;
  }
  return out as SettingsForm;
}

export function isSpeechModel(m: Model): boolean {
  if ((m.capabilities ?? []).includes('tts')) return true;
  const id = m.id.toLowerCase();
  if (id.includes('asr') || id.includes('paraformer') || id.includes('enrollment')) return false;
  return id.includes('tts') || id.includes('cosyvoice');
}

export const scriptModels = (catalogue: Model[]) => catalogue.filter((m) => m.category === '文本');
export const speechModels = (catalogue: Model[]) => catalogue.filter((m) => m.category === '语音' && isSpeechModel(m));

export const cloudDefaultLabel = '默认（云端下发）';

// The script model stored by default: through the cloud it means the cloud's own default, as an
// empty choice does.
export const storedDefaultScriptModel = 'deepseek-chat';

// The script model the select shows: the cloud's default (the empty choice) for an empty or
// stored-default model that the cloud's list does not offer by that id.
export function shownScriptModel(list: Model[], current: string): string {
  const m = current.trim();
  if (m === '' || (m === storedDefaultScriptModel && !list.some((x) => x.id === m))) return '';
  return current;
}

export function modelOptions(list: Model[], current: string): SelectOption[] {
  const out: SelectOption[] = [{ value: '', label: cloudDefaultLabel }];
  if (current && !list.some((m) => m.id === current)) out.push({ value: current, label: current });
  for (const m of list) out.push({ value: m.id, label: m.label || m.id });
  return out;
}

export function deviceOptions(devices: Device[]): SelectOption[] {
  return [
    { value: '', label: '系统默认' },
    ...devices.map((d) => ({ value: d.id, label: `${d.name}${d.default ? '（默认）' : ''}${deviceKindSuffix(d.kind)}` })),
  ];
}

// The preferences the form holds that differ from the stored ones (only keys it holds, and only
// once they were read): the change to save, or null for none.
export function preferenceChange(form: Partial<Preferences>, stored: Preferences | undefined): Partial<Preferences> | null {
  if (!stored) return null;
  const change: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(form)) {
    if (v !== undefined && v !== stored[k as keyof Preferences]) change[k] = v;
  }
  return Object.keys(change).length ? (change as Partial<Preferences>) : null;
}

// The speech cache's bound takes whole MB (MiB) in this range; the server holds the same.
export const speechCacheLimitRange = { min: 100, max: 102400 } as const;

// Bytes as MB (MiB): one decimal below 10 MB, whole ones above.
export function megabytes(bytes: number): string {
  const mb = bytes / 1024 ** 2;
  if (mb > 0 && mb < 10) return `${Math.round(mb * 10) / 10} MB`;
  return `${Math.round(mb)} MB`;
}

// "已用 312 MB / 1024 MB".
export function cacheSpace(usedBytes: number, limitBytes: number): string {
  return `已用 ${megabytes(usedBytes)} / ${megabytes(limitBytes)}`;
}

// What "清理缓存" says it did: the space it freed in both caches, when the space before is known.
export function clearedText(before: CacheUsage | null, after: CacheUsage): string {
  if (!before) return '已清理';
  const used = (u: CacheUsage) => u.speech.usedBytes + u.drive.usedBytes;
  const freed = Math.max(0, used(before) - used(after));
  return `已清理，释放 ${megabytes(freed)}`;
}
