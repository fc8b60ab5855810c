// Audio output and the microphone permission.
import type { AudioSetup, Device, MicPermission } from '../types';
import type { RequestJson } from './request';

export const audioRoutes = (req: RequestJson) => ({
  audioDevices: () => req<Device[]>('GET', '/api/audio/devices'),
  audioSetup: () => req<AudioSetup>('GET', '/api/audio/setup'),
  audioPermissionRequest: () => req<{ micPermission: MicPermission }>('POST', '/api/audio/permission/request'),
  audioTest: (deviceId?: string) =>
    req<void>('POST', '/api/audio/test', deviceId !== undefined ? { deviceId } : {}),
});
