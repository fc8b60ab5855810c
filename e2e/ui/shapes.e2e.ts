// The UI's records against real answers of the server: every route the frame and the later
// pages read, and the live events of a broadcast, parsed by the records' schemas.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { z } from 'zod';
import * as T from '../../web/src/types';
import { cloudPassword, cloudPhone, eventually, FakeCloud, FakeModel, FakeSpeech, Home, makeShop, ServerProcess } from '../harness/harness';

const cloud = new FakeCloud();
const model = new FakeModel();
const speech = new FakeSpeech();
const home = new Home();
let s: ServerProcess;

// The schema's complaint, or '' when the value fits.
function misfit(schema: z.ZodType, value: unknown): string {
  const r = schema.safeParse(value);
  return r.success ? '' : z.prettifyError(r.error) + '\n' + JSON.stringify(value).slice(0, 2000);
}

async function fits<T = unknown>(schema: z.ZodType, method: string, path: string, body?: unknown, status = 200): Promise<T> {
  const r = await s.call(method, path, body);
  expect(r.status, `${method} ${path}: ${r.text}`).toBe(status);
  expect(misfit(schema, r.json), `${method} ${path}`).toBe('');
  return r.json as T;
}

beforeAll(async () => {
  await Promise.all([cloud.start(), model.start(), speech.start()]);
  home.writeConfig(model);
  s = await ServerProcess.start({ home, cloudUrl: cloud.url, speech });
});

afterAll(async () => {
  await s?.kill();
  await Promise.all([cloud.stop(), model.stop(), speech.stop()]);
  home.remove();
});

describe('records of the server', () => {
  it('account, settings, audio, speech, consoles', async () => {
    expect(await fits(T.Status, 'GET', '/api/home/status')).toMatchObject({ required: true, logged_in: false });
    expect(await fits(T.Account, 'GET', '/api/home/account')).toMatchObject({ logged_in: false });
    const config = await fits<T.ConfigReply>(T.ConfigReply, 'GET', '/api/config');
    const { cloudVoiceClone: _, ...plain } = config as T.ConfigReply;
    await fits(T.Config, 'PUT', '/api/config', plain);
    await fits(z.array(T.Device), 'GET', '/api/audio/devices');
    await fits(T.AudioSetup, 'GET', '/api/audio/setup');
    await fits(T.TtsOptions, 'GET', '/api/tts/options');
    await fits(T.TtsOptions, 'GET', '/api/tts/options?model=cosyvoice-v3.5-plus');
    await fits(z.array(T.ClonedVoice), 'GET', '/api/voices');
    await fits(T.BuyinStatus, 'GET', '/api/buyin/status');
    await fits(T.PurgeReply, 'DELETE', '/api/buyin/products');
    await fits(T.AnchorStatus, 'GET', '/api/anchor/status');
    await fits(T.AnchorStatus, 'PUT', '/api/anchor/settings', { replyEverySec: 45 });
    await fits(z.array(T.Model), 'GET', '/api/models');
    await fits(z.array(T.Notice), 'GET', '/api/notices');
    await fits(T.Preferences, 'GET', '/api/preferences');
    await fits(T.Preferences, 'PUT', '/api/preferences', { speechCacheLimitMB: 2048 });
    await fits(T.CacheUsage, 'GET', '/api/cache');
    await fits(T.CacheUsage, 'POST', '/api/cache/clear');

    // Signed in: the account's figures and the drive.
    expect(await fits(T.Status, 'POST', '/api/home/login', { phone: cloudPhone, password: cloudPassword })).toMatchObject({
      logged_in: true,
      phone: cloudPhone,
    });
    expect(await fits(T.Account, 'GET', '/api/home/account')).toMatchObject({ quota: 1500, used_quota: 500 });
    await fits(z.array(T.Model), 'GET', '/api/models');
    await fits(T.Quota, 'GET', '/api/storage');
    await fits(T.Page, 'GET', '/api/cloud/files?p=1&page_size=20');
  });

  it('shop records, rooms, going live and the live events', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${s.connection.port}/ws?token=${s.connection.token}`);
    const events: { type: string; payload: unknown }[] = [];
    ws.onmessage = (m) => events.push(JSON.parse(String(m.data)));
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = reject;
    });

    const product = await fits<T.Product>(T.Product, 'POST', '/api/products', { title: '杯子', price: '9.9' });
    await fits(T.Product, 'PUT', `/api/products/${(product as T.Product).id}`, { ...(product as object), notes: 'n' });
    await fits(z.array(T.Product), 'GET', '/api/products');
    const rule = await fits<T.ScriptRule>(T.ScriptRule, 'POST', '/api/rules', { name: '小美', enabled: true });
    await fits(z.array(T.ScriptRule), 'GET', '/api/rules');
    const shop = await makeShop(s);
    const room = await fits<T.Room>(T.Room, 'POST', '/api/rooms', { name: '空房间', hostIds: [(rule as T.ScriptRule).id] }, 201);
    await fits(T.Room, 'PUT', `/api/rooms/${(room as T.Room).id}`, { ...(room as object), theme: '福利' });
    await fits(z.array(T.RoomSummary), 'GET', '/api/rooms');
    await fits(T.RoomDetail, 'GET', `/api/rooms/${shop.room}`);
    await fits(T.RoomDetail, 'GET', `/api/rooms/${(room as T.Room).id}`);
    await fits(z.array(T.RoomProduct), 'PUT', `/api/rooms/${(room as T.Room).id}/products`, [
      { productId: (product as T.Product).id, isFocus: true },
    ]);
    await fits(z.array(T.RoomScripts), 'GET', `/api/rooms/${shop.room}/scripts`);
    await fits(z.array(T.RoomScriptLine), 'PUT', `/api/rooms/${(room as T.Room).id}/scripts/${(product as T.Product).id}`, {
      lines: [{ type: '开场', text: '大家好' }],
    });
    await fits(T.PreflightResult, 'POST', `/api/rooms/${shop.room}/preflight`, { output: 'pc', deviceId: '', voice: '', maxHours: 0 });
    await fits(T.Current, 'GET', '/api/live/current');
    await fits(T.AutoStopPlan, 'GET', '/api/live/autostop');

    const start = await fits<T.StartRoomResponse>(T.StartRoomResponse, 'POST', `/api/rooms/${shop.room}/start`, {
      output: 'pc',
      deviceId: '',
      voice: '',
      maxHours: 2,
    });
    expect((start as T.StartRoomResponse).autoStopAt).toBeGreaterThan(0);
    await eventually(
      () => (events.some((e) => e.type === 'queue' && (e.payload as T.PlaybackEvent).type === 'sentence.end') ? true : undefined),
      'a sentence spoken to its end',
    );
    expect(await fits(T.Current, 'GET', '/api/live/current')).toMatchObject({
      state: 'running',
      roomId: shop.room,
      broadcast: { id: start.sessionId, segments: 1, resumes: 0, status: 'live' },
    });
    // The record of the live session, with the operator's entries.
    await s.call('POST', '/api/live/pause');
    await s.call('POST', '/api/live/resume');
    await s.call('POST', '/api/live/focus', { productId: shop.products[0] });
    const live = await fits<T.SessionRecord>(T.SessionRecord, 'GET', `/api/sessions/${start.sessionId}/record`);
    expect(live.events.map((e) => e.kind)).toEqual(expect.arrayContaining(['start', 'pause', 'unpause', 'focus']));
    await fits(T.AutoResumeState, 'GET', '/api/live/autoresume');
    // An inserted line is heard under the id its post was answered with; one that the filter
    // empties fails under its own.
    const line = await fits<T.InsertReply>(T.InsertReply, 'POST', '/api/interaction', { kind: 'pause', text: '插播一句' }, 202);
    const dropped = await fits<T.InsertReply>(T.InsertReply, 'POST', '/api/interaction', { kind: 'normal', text: '销量第一' }, 202);
    await eventually(
      () => (events.some((e) => e.type === 'speaking.sentence' && (e.payload as T.SpeakingSentence).insertId === line.insertId) ? true : undefined),
      'the inserted line spoken',
    );
    await eventually(
      () => (events.some((e) => e.type === 'insert.failed' && (e.payload as T.InsertFailed).insertId === dropped.insertId) ? true : undefined),
      'the filtered line failed',
    );
    await fits(T.AutoStopPlan, 'GET', '/api/live/autostop');
    await fits(z.array(T.RoomSummary), 'GET', '/api/rooms');
    await fits(T.Dashboard, 'GET', '/api/dashboard');
    await fits(T.StopReply, 'POST', `/api/rooms/${shop.room}/stop`);
    await eventually(() => (events.some((e) => e.type === 'state' && e.payload === 'idle') ? true : undefined), 'idle');
    await fits(z.array(T.LiveSession), 'GET', `/api/rooms/${shop.room}/sessions`);
    await fits(z.array(T.Broadcast), 'GET', `/api/rooms/${shop.room}/broadcasts`);
    const ended = await fits<T.SessionRecord>(T.SessionRecord, 'GET', `/api/sessions/${start.sessionId}/record`);
    expect(ended.endReason).toBe('operator');
    await fits(T.AutoResumeState, 'GET', '/api/live/autoresume');
    await fits(z.array(T.ScheduleItem), 'GET', '/api/schedule');
    await fits(z.array(T.ScheduleItem), 'GET', `/api/schedule?from=0&to=${Date.now() + 1}`);
    await fits(T.Dashboard, 'GET', '/api/dashboard');
    ws.close();

    const payloads: Record<string, z.ZodType> = {
      state: T.LoopState,
      'speaking.sentence': T.SpeakingSentence,
      queue: T.PlaybackEvent,
      health: T.Health,
      'session.updated': T.LiveSession,
      'live.product': T.LiveProduct,
      'script.progress': T.ScriptProgress,
      'script.generated': z.array(z.string()),
      error: z.string(),
      log: z.string(),
      comment: T.CommentOutcome,
      'insert.failed': T.InsertFailed,
      record: T.RecordEvent,
    };
    const seen = new Set<string>();
    for (const e of events) {
      expect(misfit(T.LiveEvent, e)).toBe('');
      const schema = payloads[e.type];
      expect(schema, `an event type the UI does not know: ${e.type}`).toBeDefined();
      expect(misfit(schema, e.payload), e.type).toBe('');
      seen.add(e.type);
    }
    expect([...seen].sort()).toEqual(
      expect.arrayContaining(['insert.failed', 'live.product', 'queue', 'record', 'script.progress', 'session.updated', 'speaking.sentence', 'state']),
    );
  });
});
