// Small records for the pages' unit tests, each with every field and overrides on top.
import type { Broadcast, LiveSession, RoomSummary } from '../types';

export const session = (s: Partial<LiveSession> = {}): LiveSession => ({
  id: 's', roomId: 'r', hostId: '', startedAt: 0, endedAt: 0, status: 'ended', failReason: '', output: 'pc', deviceId: '', sentences: 0, ...s,
});

export const summary = (r: Partial<RoomSummary> = {}): RoomSummary => ({
  id: 'r', name: '房间', category: '', douyinAccount: '', plannedAt: 0, theme: '', loopMode: 'sequence', hostIds: [], createdAt: 0,
  updatedAt: 0, displayStatus: 'ready', productCount: 0, lineCount: 0, cover: '', sessionCount: 0, lastSession: null, broadcastCount: 0,
  resumeCount: 0, lastBroadcast: null, ...r,
});

export const broadcast = (b: Partial<Broadcast> = {}): Broadcast => ({
  id: 's', roomId: 'r', startedAt: 0, endedAt: 0, status: 'ended', failReason: '', segments: 1, resumes: 0, sessionIds: ['s'], sentences: 0,
  durationMs: 0, gapMs: 0, ...b,
});
