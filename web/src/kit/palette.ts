// Colour constants for inline styles, and the device-kind helpers of the device lists.
export const palette = {
  danger: '#b42318',
  ok: '#1d1d1f',
  border: '#e5e5ea',
  muted: '#6e6e73',
  subtle: '#f0f0f2',
} as const;

// Appended to a device's name in device lists.
export function deviceKindSuffix(kind: string | undefined): string {
  if (kind === 'virtual') return '（虚拟声卡 · 直播伴侣采集）';
  if (kind === 'wired') return '（耳机孔 / Type-C 有线 · 手机采集）';
  return '';
}

// A device the live companion or a phone can capture from.
export function isCaptureKind(kind: string | undefined): boolean {
  return kind === 'virtual' || kind === 'wired';
}

// The name the audio system gives the system's default output where it has no name of its own.
export const systemOutputName = 'System audio output device';

// A device's name as the pages show it: the system's default output in the page's words.
export function deviceDisplayName(name: string): string {
  return name === systemOutputName ? '系统默认输出' : name;
}
