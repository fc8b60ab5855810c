// Audio output and the microphone permission.
import { deviceDisplayName } from '../kit/palette';
import type { AudioSetup, Device, MicPermission } from '../types';
import type { RequestJson } from './request';

// The devices as every page names them (the ids stay the server's).
const named = (list: Device[] | undefined): Device[] => (Array.isArray(list) ? list.map((d) => ({ ...d, name: deviceDisplayName(d.name) })) : list ?? []);

export const audioRoutes = (req: RequestJson) => ({
  audioDevices: () => req<Device[]>('GET', '/api/audio/devices').then(named),
  audioSetup: () =>
    req<AudioSetup>('GET', '/api/audio/setup').then((s) =>
      s && typeof s === 'object' ? { ...s, virtualDevices: named(s.virtualDevices), wiredDevices: named(s.wiredDevices) } : s,
    ),
  audioPermissionRequest: () => req<{ micPermission: MicPermission }>('POST', '/api/audio/permission/request'),
  audioTest: (deviceId?: string) =>
    req<void>('POST', '/api/audio/test', deviceId !== undefined ? { deviceId } : {}),
});
