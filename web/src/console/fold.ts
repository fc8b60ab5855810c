// The live console's state as one record, and how each answer, each live event the page follows
// and each of the operator's moves fold into it. Pure: the page's hook (./useLiveConsole) sends
// the requests and keeps the record; the rules of the marked product and of inserted lines are
// ./marked's and ./inserts'.
import { patched } from '../kit/fold';
import { liveBroadcast, type LiveBroadcast } from '../sessions/broadcast';
import type { Current, Device, LiveSession, RoomDetail, ScriptRule } from '../types';
import type { InsertFailure } from './inserts';
import { askAnswered, markedProduct, sameAsk, stillAsked, type Ask } from './marked';
import { outputNote, type OutputNote } from './output';

export interface ConsoleFields {
  room: RoomDetail | null;
  rules: ScriptRule[];
  devices: Device[];
  // The session on air, as the room's sessions list it (its output and device).
  liveSession: LiveSession | null;
  gapMs: number | null; // the pause between sentences, null until the settings are read
  loadError: string;
  actionError: string;
  confirmStop: boolean; // "确定关闭这场直播?" is asked
  insertText: string;
  // The last inserted line that could not be spoken, shown beside the box.
  insertFailure: InsertFailure | null;
  // The product asked for with "讲这个", marked from the click until its first line is heard (or
  // the loop passed it over).
  ask: Ask | null;
  // This page saw the room live since its record was read: the record's last session is older.
  sawLive: boolean;
}

export const initialConsole: ConsoleFields = {
  room: null,
  rules: [],
  devices: [],
  liveSession: null,
  gapMs: null,
  loadError: '',
  actionError: '',
  confirmStop: false,
  insertText: '',
  insertFailure: null,
  ask: null,
  sawLive: false,
};

export type ConsoleEvent =
  // The page is shown for a room (again, or another): its record is read afresh.
  | { type: 'opened' }
  | { type: 'room'; room: RoomDetail }
  | { type: 'roomFailed'; message: string }
  | { type: 'rules'; rules: ScriptRule[] }
  | { type: 'devices'; devices: Device[] }
  | { type: 'liveSession'; session: LiveSession | null }
  | { type: 'gap'; ms: number }
  | { type: 'actionError'; message: string }
  | { type: 'confirmStop'; asked: boolean }
  // A control's request went through: its error goes.
  | { type: 'controlled' }
  | { type: 'insertText'; text: string }
  // Lines that could not be spoken; the last one is shown, and comes back into an empty box.
  | { type: 'insertFailed'; failed: InsertFailure[] }
  // The server took the typed line (and said of it already what `failed` holds).
  | { type: 'inserted'; failed: InsertFailure[] }
  // The product heard changed (heardAt: the "state" events told when its line was), or whether
  // this room is live.
  | { type: 'heard'; heard: string; heardAt: number; liveHere: boolean; now: number }
  | { type: 'asked'; ask: Ask | null }
  // The server answered the ask (the control's error goes).
  | { type: 'focused'; ask: Ask | null }
  // The ask failed, or its hold ran out: it goes, unless a newer one took its place.
  | { type: 'askDropped'; ask: Ask | null }
  | { type: 'sawLive' };

function withFailure(f: ConsoleFields, failed: InsertFailure[]): ConsoleFields {
  const last = failed[failed.length - 1];
  if (!last) return f;
  return patched(f, { insertFailure: last, insertText: f.insertText.trim() === '' ? last.text : f.insertText });
}

export function foldConsole(f: ConsoleFields, e: ConsoleEvent): ConsoleFields {
  switch (e.type) {
    case 'opened':
      return patched(f, { room: null, sawLive: false, loadError: '' });
    case 'room':
      return patched(f, { room: e.room });
    case 'roomFailed':
      return patched(f, { loadError: e.message });
    case 'rules':
      return patched(f, { rules: e.rules });
    case 'devices':
      return patched(f, { devices: e.devices });
    case 'liveSession':
      return patched(f, { liveSession: e.session });
    case 'gap':
      return patched(f, { gapMs: e.ms });
    case 'actionError':
      return patched(f, { actionError: e.message });
    case 'confirmStop':
      return patched(f, { confirmStop: e.asked });
    case 'controlled':
      return patched(f, { actionError: '' });
    case 'insertText':
      return patched(f, { insertText: e.text });
    case 'insertFailed':
      return withFailure(f, e.failed);
    case 'inserted':
      return withFailure(patched(f, { insertText: '', insertFailure: null, actionError: '' }), e.failed);
    case 'heard':
      return patched(f, { ask: e.liveHere ? stillAsked(f.ask, e.heard, e.heardAt, e.now) : null });
    case 'asked':
      return patched(f, { ask: e.ask });
    case 'focused':
      return patched(f, { ask: f.ask && sameAsk(f.ask, e.ask) ? askAnswered(f.ask) : f.ask, actionError: '' });
    case 'askDropped':
      return patched(f, { ask: sameAsk(f.ask, e.ask) ? null : f.ask });
    case 'sawLive':
      return patched(f, { sawLive: true });
  }
}

// What the console shows of a room live here: the broadcast across its automatic resumes (the
// clock and the count run from its first start), the hosts, the output and the product marked.
export interface LiveView {
  paused: boolean;
  broadcast: LiveBroadcast;
  currentHost: ScriptRule | undefined;
  roomHosts: ScriptRule[];
  liveDevice: Device | undefined;
  outputLabel: string; // "" until the session on air is known
  note: OutputNote;
  marked: string; // the product row that carries "讲解中"
}

export function liveView(f: ConsoleFields, room: RoomDetail, current: Current, heard: string): LiveView {
  const s = f.liveSession;
  const liveDevice = s ? f.devices.find((d) => d.id === s.deviceId) : undefined;
  return {
    paused: current.paused === true,
    broadcast: liveBroadcast(current),
    currentHost: f.rules.find((r) => r.id === current.hostId),
    roomHosts: room.hostIds.map((h) => f.rules.find((r) => r.id === h)).filter((r): r is ScriptRule => !!r),
    liveDevice,
    outputLabel: s ? `${s.output === 'phone' ? '手机' : '电脑'} · ${liveDevice?.name ?? (s.deviceId || '系统默认')}` : '',
    note: outputNote(s?.output, liveDevice?.kind),
    marked: markedProduct({ asked: f.ask?.id ?? '', heard, queued: current.productId ?? '' }),
  };
}
