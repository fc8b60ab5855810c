// Every operation of the route table: its method, path and body.
import { describe, expect, it } from 'vitest';
import { cloudRoutes } from './cloud';
import { roomApi, serverApi } from './index';
import type { RequestJson } from './request';

function recorder() {
  const calls: [string, string, unknown][] = [];
  const req = (async (method: string, path: string, body?: unknown) => {
    calls.push([method, path, body]);
    return undefined;
  }) as RequestJson;
  return { calls, req };
}

const product = { id: 'p-1', title: 't', sellingPoints: '', price: '9', notes: '', image: '' };
const rule = {
  id: 'r 1',
  name: 'n',
  template: '',
  enabled: true,
  voice: '',
  ttsPreset: '',
  ttsStyle: '',
  kind: 'seller',
  gender: 'female',
  age: 'youth',
  category: '',
  group: '',
};
const room = {
  id: 'room/1',
  name: '晚场',
  category: '',
  douyinAccount: '',
  plannedAt: 0,
  theme: '',
  loopMode: 'sequence' as const,
  hostIds: [],
  createdAt: 0,
  updatedAt: 0,
};
const start = { output: 'pc' as const, deviceId: 'd', voice: '', maxHours: 0 };

type Api = ReturnType<typeof serverApi>;
type Rooms = ReturnType<typeof roomApi>;
type Cloud = ReturnType<typeof cloudRoutes>;

const serverCases: [string, (a: Api) => Promise<unknown>, string, string, unknown][] = [
  ['getConfig', (a) => a.getConfig(), 'GET', '/api/config', undefined],
  ['listProducts', (a) => a.listProducts(), 'GET', '/api/products', undefined],
  ['createProduct', (a) => a.createProduct(product), 'POST', '/api/products', product],
  ['updateProduct', (a) => a.updateProduct(product), 'PUT', '/api/products/p-1', product],
  ['deleteProduct: the id as it is', (a) => a.deleteProduct('buyin-1'), 'DELETE', '/api/products/buyin-1', undefined],
  ['listRules', (a) => a.listRules(), 'GET', '/api/rules', undefined],
  ['createRule', (a) => a.createRule(rule), 'POST', '/api/rules', rule],
  ['updateRule: the id as it is', (a) => a.updateRule(rule), 'PUT', '/api/rules/r 1', rule],
  ['deleteRule', (a) => a.deleteRule('r2'), 'DELETE', '/api/rules/r2', undefined],
  ['audioDevices', (a) => a.audioDevices(), 'GET', '/api/audio/devices', undefined],
  ['audioSetup', (a) => a.audioSetup(), 'GET', '/api/audio/setup', undefined],
  ['audioPermissionRequest', (a) => a.audioPermissionRequest(), 'POST', '/api/audio/permission/request', undefined],
  ['audioTest without a device', (a) => a.audioTest(), 'POST', '/api/audio/test', {}],
  ['audioTest with a device', (a) => a.audioTest('dev 1'), 'POST', '/api/audio/test', { deviceId: 'dev 1' }],
  ['sendInteraction', (a) => a.sendInteraction({ kind: 'normal', text: 'hi' }), 'POST', '/api/interaction', { kind: 'normal', text: 'hi' }],
  ['homeStatus', (a) => a.homeStatus(), 'GET', '/api/home/status', undefined],
  ['homeLogin', (a) => a.homeLogin('138', 'pw'), 'POST', '/api/home/login', { phone: '138', password: 'pw' }],
  ['homeSendSms', (a) => a.homeSendSms('138', 'register'), 'POST', '/api/home/sms', { phone: '138', scene: 'register' }],
  [
    'homeRegister',
    (a) => a.homeRegister('138', 'pw', '123456', ''),
    'POST',
    '/api/home/register',
    { phone: '138', password: 'pw', code: '123456', registerCode: '' },
  ],
  ['homeLogout', (a) => a.homeLogout(), 'POST', '/api/home/logout', undefined],
  ['homeAccount', (a) => a.homeAccount(), 'GET', '/api/home/account', undefined],
  ['listModels', (a) => a.listModels(), 'GET', '/api/models', undefined],
  ['buyinStatus', (a) => a.buyinStatus(), 'GET', '/api/buyin/status', undefined],
  ['buyinPurge', (a) => a.buyinPurge(), 'DELETE', '/api/buyin/products', undefined],
  ['anchorStatus', (a) => a.anchorStatus(), 'GET', '/api/anchor/status', undefined],
  ['anchorSettings', (a) => a.anchorSettings({ capture: false }), 'PUT', '/api/anchor/settings', { capture: false }],
  ['anchorReply', (a) => a.anchorReply('u', 't'), 'POST', '/api/anchor/reply', { user: 'u', text: 't' }],
  [
    'ttsPreview',
    (a) => a.ttsPreview({ text: 't', voice: '', type: '开场', preset: 'hype', instructions: '' }),
    'POST',
    '/api/tts/preview',
    { text: 't', voice: '', type: '开场', preset: 'hype', instructions: '' },
  ],
  ['ttsOptions without a model', (a) => a.ttsOptions(), 'GET', '/api/tts/options', undefined],
  ['ttsOptions with an empty model', (a) => a.ttsOptions(''), 'GET', '/api/tts/options?model=', undefined],
  ['ttsOptions with a model', (a) => a.ttsOptions('cosy v3&x'), 'GET', '/api/tts/options?model=cosy%20v3%26x', undefined],
  ['listVoices', (a) => a.listVoices(), 'GET', '/api/voices', undefined],
  [
    'createVoice',
    (a) => a.createVoice({ name: 'n', audio: 'AAA=', mime: 'audio/wav', sampleSeconds: 12, note: '' }),
    'POST',
    '/api/voices',
    { name: 'n', audio: 'AAA=', mime: 'audio/wav', sampleSeconds: 12, note: '' },
  ],
  ['updateVoice', (a) => a.updateVoice('v1', { name: 'n', note: 'x' }), 'PUT', '/api/voices/v1', { name: 'n', note: 'x' }],
  ['deleteVoice', (a) => a.deleteVoice('v1'), 'DELETE', '/api/voices/v1', undefined],
  ['listNotices', (a) => a.listNotices(), 'GET', '/api/notices', undefined],
  ['dismissNotice: the id encoded', (a) => a.dismissNotice('config/1'), 'DELETE', '/api/notices/config%2F1', undefined],
  ['getPreferences', (a) => a.getPreferences(), 'GET', '/api/preferences', undefined],
  ['savePreferences: only the keys given', (a) => a.savePreferences({ speechCacheLimitMB: 512 }), 'PUT', '/api/preferences', { speechCacheLimitMB: 512 }],
  ['savePreferences: the automatic resume', (a) => a.savePreferences({ autoResume: false }), 'PUT', '/api/preferences', { autoResume: false }],
  ['cacheUsage', (a) => a.cacheUsage(), 'GET', '/api/cache', undefined],
  ['clearCache', (a) => a.clearCache(), 'POST', '/api/cache/clear', undefined],
];

const roomCases: [string, (a: Rooms) => Promise<unknown>, string, string, unknown][] = [
  ['list', (a) => a.list(), 'GET', '/api/rooms', undefined],
  ['get: the id encoded', (a) => a.get('room/1'), 'GET', '/api/rooms/room%2F1', undefined],
  ['create', (a) => a.create(room), 'POST', '/api/rooms', room],
  ['update', (a) => a.update(room), 'PUT', '/api/rooms/room%2F1', room],
  ['remove', (a) => a.remove('room1'), 'DELETE', '/api/rooms/room1', undefined],
  [
    'setProducts',
    (a) => a.setProducts('room1', [{ productId: 'p', isFocus: true }]),
    'PUT',
    '/api/rooms/room1/products',
    [{ productId: 'p', isFocus: true }],
  ],
  ['scripts', (a) => a.scripts('room1'), 'GET', '/api/rooms/room1/scripts', undefined],
  [
    'setScript',
    (a) => a.setScript('room1', 'buyin-9/x', [{ type: '开场', text: 'hi' }]),
    'PUT',
    '/api/rooms/room1/scripts/buyin-9%2Fx',
    { lines: [{ type: '开场', text: 'hi' }] },
  ],
  ['generate with no options', (a) => a.generate('room1'), 'POST', '/api/rooms/room1/scripts/generate', {}],
  [
    'generate with options',
    (a) => a.generate('room1', { productIds: ['p'], length: 'long' }),
    'POST',
    '/api/rooms/room1/scripts/generate',
    { productIds: ['p'], length: 'long' },
  ],
  ['sessions', (a) => a.sessions('room1'), 'GET', '/api/rooms/room1/sessions', undefined],
  ['broadcasts', (a) => a.broadcasts('room/1'), 'GET', '/api/rooms/room%2F1/broadcasts', undefined],
  ['preflight', (a) => a.preflight('room1', start), 'POST', '/api/rooms/room1/preflight', start],
  ['preflight with play', (a) => a.preflight('room1', start, { play: true }), 'POST', '/api/rooms/room1/preflight?play=1', start],
  ['start', (a) => a.start('room1', start), 'POST', '/api/rooms/room1/start', start],
  ['stop', (a) => a.stop('room1'), 'POST', '/api/rooms/room1/stop', undefined],
  ['stop for a sign-out', (a) => a.stop('room1', 'signout'), 'POST', '/api/rooms/room1/stop', { reason: 'signout' }],
  ['autoStop', (a) => a.autoStop(), 'GET', '/api/live/autostop', undefined],
  ['current', (a) => a.current(), 'GET', '/api/live/current', undefined],
  ['focus', (a) => a.focus('p'), 'POST', '/api/live/focus', { productId: 'p' }],
  ['pause', (a) => a.pause(), 'POST', '/api/live/pause', undefined],
  ['resume', (a) => a.resume(), 'POST', '/api/live/resume', undefined],
  ['schedule with both bounds', (a) => a.schedule(1000, 2000), 'GET', '/api/schedule?from=1000&to=2000', undefined],
  ['schedule with one bound', (a) => a.schedule(1000), 'GET', '/api/schedule', undefined],
  ['schedule with none', (a) => a.schedule(), 'GET', '/api/schedule', undefined],
  ['dashboard', (a) => a.dashboard(), 'GET', '/api/dashboard', undefined],
  ['sessionRecord: the id encoded', (a) => a.sessionRecord('sess/1'), 'GET', '/api/sessions/sess%2F1/record', undefined],
  ['sessionRecord: a page', (a) => a.sessionRecord('s1', { since: 41, limit: 50 }), 'GET', '/api/sessions/s1/record?since=41&limit=50', undefined],
  ['autoResume', (a) => a.autoResume(), 'GET', '/api/live/autoresume', undefined],
];

const cloudCases: [string, (a: Cloud) => Promise<unknown>, string, string, unknown][] = [
  ['storage', (a) => a.storage(), 'GET', '/api/storage', undefined],
  ['purchase', (a) => a.purchase('plan-1'), 'POST', '/api/storage/purchase', { plan_id: 'plan-1' }],
  ['list with nothing set', (a) => a.list({ page: 0, q: '' }), 'GET', '/api/cloud/files', undefined],
  ['list with no query', (a) => a.list(), 'GET', '/api/cloud/files', undefined],
  [
    'list with every key',
    (a) => a.list({ page_size: 20, page: 2, q: '杯 子', kind: 'image', app: 'quillon' }),
    'GET',
    '/api/cloud/files?app=quillon&kind=image&q=%E6%9D%AF+%E5%AD%90&p=2&page_size=20',
    undefined,
  ],
  ['remove', (a) => a.remove('f/1'), 'DELETE', '/api/cloud/files/f%2F1', undefined],
  ['download', (a) => a.download('f1'), 'POST', '/api/cloud/files/f1/download', undefined],
];

describe('route table', () => {
  it.each(serverCases)('ServerApi %s', async (_, call, method, path, body) => {
    const r = recorder();
    await call(serverApi(r.req));
    expect(r.calls).toEqual([[method, path, body]]);
  });
  it.each(roomCases)('RoomApi %s', async (_, call, method, path, body) => {
    const r = recorder();
    await call(roomApi(r.req));
    expect(r.calls).toEqual([[method, path, body]]);
  });
  it.each(cloudCases)('CloudApi %s', async (_, call, method, path, body) => {
    const r = recorder();
    await call(cloudRoutes(r.req));
    expect(r.calls).toEqual([[method, path, body]]);
  });
});

describe('device names', () => {
  const dev = (name: string) => ({ id: `id-${name}`, name, default: false, kind: 'other' as const });
  const answering = (answer: unknown) => (async () => answer) as RequestJson;
  it('names the system default output in the page\'s words, in the device list and the setup', async () => {
    const list = [dev('System audio output device'), dev('BlackHole 2ch')];
    expect(await serverApi(answering(list)).audioDevices()).toEqual([
      { ...list[0], name: '系统默认输出' },
      list[1],
    ]);
    const setup = { platform: 'darwin', virtualDevices: [dev('BlackHole 2ch')], wiredDevices: [dev('System audio output device')], currentDeviceId: '' };
    const got = await serverApi(answering(setup)).audioSetup();
    expect(got.wiredDevices.map((d) => [d.id, d.name])).toEqual([['id-System audio output device', '系统默认输出']]);
    expect(got.virtualDevices.map((d) => d.name)).toEqual(['BlackHole 2ch']);
  });
});
