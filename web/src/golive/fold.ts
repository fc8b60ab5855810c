// The go-live page's state as one record, how each answer and each choice folds into it, and what
// the page shows of it. Pure: the page's hook (./useGoLive) sends the requests and keeps the
// record; the rules of what is allowed come from ./rules.
import type { AudioSetup, Current, Device, PreflightCheck, PreflightResult, RoomDetail, ScriptRule } from '../types';
import { patched } from '../kit/fold';
import { deviceDefaults, displayList, failingItems, type CheckItem, type Output } from './rules';

export interface VoiceChoice {
  id: string;
  label: string;
}

export interface GoLiveFields {
  room: RoomDetail | null;
  rules: ScriptRule[];
  audio: { devices: Device[]; setup: AudioSetup | null } | null;
  voices: VoiceChoice[] | null;
  output: Output;
  pcDeviceId: string;
  phoneDeviceId: string;
  // The output device the user said the live companion's microphone is set to (kept on this
  // machine, for every room).
  companionConfirmedId: string;
  voiceOverride: string; // "" follows each host's voice
  maxHours: string; // "" for no limit
  // The devices and the voice were chosen for the user, once the room, the devices and the
  // voices had all been read.
  defaultsApplied: boolean;
  result: PreflightResult | null;
  preflightError: string;
  checking: boolean;
  // The warnings asked about in the start button's place; null while nothing is asked.
  pendingWarnings: PreflightCheck[] | null;
  autoStopAt: number; // the armed auto-stop of this room's broadcast, 0 for none
  now: number; // the clock of the stop texts, moved on while one is shown
  loadError: string;
  pageError: string;
}

export function initialGoLive(companionConfirmedId: string, now: number): GoLiveFields {
  return {
    room: null,
    rules: [],
    audio: null,
    voices: null,
    output: 'pc',
    pcDeviceId: '',
    phoneDeviceId: '',
    companionConfirmedId,
    voiceOverride: '',
    maxHours: '',
    defaultsApplied: false,
    result: null,
    preflightError: '',
    checking: false,
    pendingWarnings: null,
    autoStopAt: 0,
    now,
    loadError: '',
    pageError: '',
  };
}

export type GoLiveEvent =
  | { type: 'room'; room: RoomDetail; rules: ScriptRule[] }
  | { type: 'roomFailed'; message: string }
  | { type: 'audio'; devices: Device[]; setup: AudioSetup | null }
  | { type: 'audioFailed'; message: string }
  | { type: 'voices'; voices: VoiceChoice[] }
  // The defaults, with the voice this room last started with ("" for none).
  | { type: 'defaults'; storedVoice: string }
  | { type: 'output'; output: Output }
  | { type: 'pcDevice'; id: string }
  | { type: 'phoneDevice'; id: string }
  | { type: 'companionConfirmed' }
  | { type: 'voice'; voice: string }
  | { type: 'maxHours'; hours: string }
  | { type: 'checking' }
  | { type: 'checked'; answer: PreflightResult }
  | { type: 'checkFailed'; message: string }
  | { type: 'warnings'; warnings: PreflightCheck[] | null }
  | { type: 'autoStop'; at: number }
  | { type: 'tick'; now: number }
  | { type: 'pageError'; message: string };

export function foldGoLive(f: GoLiveFields, e: GoLiveEvent): GoLiveFields {
  switch (e.type) {
    case 'room':
      return patched(f, { room: e.room, rules: e.rules });
    case 'roomFailed':
      return patched(f, { loadError: e.message });
    case 'audio':
      return patched(f, { audio: { devices: e.devices, setup: e.setup } });
    case 'audioFailed':
      return patched(f, { pageError: `读取音频设备失败:${e.message}`, audio: { devices: [], setup: null } });
    case 'voices':
      return patched(f, { voices: e.voices });
    case 'defaults': {
      if (f.defaultsApplied || !f.room || !f.audio || !f.voices) return f;
      const d = deviceDefaults(f.audio.devices, f.audio.setup, f.room.lastSession);
      const voice = e.storedVoice !== '' && f.voices.some((v) => v.id === e.storedVoice) ? e.storedVoice : f.voiceOverride;
      return { ...f, ...d, voiceOverride: voice, defaultsApplied: true };
    }
    case 'output':
      return patched(f, { output: e.output });
    case 'pcDevice':
      return patched(f, { pcDeviceId: e.id });
    case 'phoneDevice':
      return patched(f, { phoneDeviceId: e.id });
    case 'companionConfirmed':
      return patched(f, { companionConfirmedId: f.pcDeviceId });
    case 'voice':
      return patched(f, { voiceOverride: e.voice });
    case 'maxHours':
      return patched(f, { maxHours: e.hours });
    case 'checking':
      return patched(f, { checking: true });
    case 'checked':
      return patched(f, { result: e.answer, preflightError: '', checking: false });
    case 'checkFailed':
      return patched(f, { result: null, preflightError: e.message, checking: false });
    case 'warnings':
      return patched(f, { pendingWarnings: e.warnings });
    case 'autoStop':
      return patched(f, { autoStopAt: e.at });
    case 'tick':
      return patched(f, { now: e.now });
    case 'pageError':
      return patched(f, { pageError: e.message });
  }
}

// What the page shows of the fields for the room `id` while the live loop is at `current`.
export interface GoLiveView {
  anyLive: boolean; // some room is on air
  liveHere: boolean;
  liveElsewhere: boolean;
  devices: Device[];
  virtualDevices: Device[];
  virtualNames: string;
  hosts: ScriptRule[]; // the room's hosts that are switched on, in the room's order
  selectedDeviceId: string;
  selectedDevice: Device | undefined;
  // A phone output on a device the phone cannot capture (neither a virtual nor a wired one).
  phoneDeviceNotCapturable: boolean;
  companionConfirmed: boolean;
  hours: number; // the maximum duration, 0 for none
  list: CheckItem[];
  failing: CheckItem[];
  commentsOk: boolean; // the Douyin console's comments reach the server
}

export function goLiveView(f: GoLiveFields, id: string, current: Current | null): GoLiveView {
  const anyLive = current?.state === 'running' || current?.state === 'preparing';
  const liveHere = anyLive && current?.roomId === id;
  const devices = f.audio?.devices ?? [];
  const virtualDevices = f.audio?.setup?.virtualDevices ?? [];
  const selectedDeviceId = f.output === 'pc' ? f.pcDeviceId : f.phoneDeviceId;
  const selectedDevice = devices.find((d) => d.id === selectedDeviceId);
  const companionConfirmed = f.pcDeviceId !== '' && f.pcDeviceId === f.companionConfirmedId;
  const list = displayList({ roomId: id, result: f.result, preflightError: f.preflightError, output: f.output, selectedDeviceId, companionConfirmed });
  return {
    anyLive,
    liveHere,
    liveElsewhere: anyLive && !liveHere,
    devices,
    virtualDevices,
    virtualNames: virtualDevices.map((d) => d.name).join(' / '),
    hosts: (f.room?.hostIds ?? []).map((h) => f.rules.find((r) => r.id === h)).filter((r): r is ScriptRule => !!r && r.enabled),
    selectedDeviceId,
    selectedDevice,
    phoneDeviceNotCapturable: f.output === 'phone' && !!selectedDevice && selectedDevice.kind !== 'virtual' && selectedDevice.kind !== 'wired',
    companionConfirmed,
    hours: f.maxHours === '' ? 0 : Number(f.maxHours),
    list,
    failing: failingItems(list),
    commentsOk: f.result?.checks.some((c) => c.code === 'comments' && c.level === 'ok') ?? false,
  };
}
