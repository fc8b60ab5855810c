// Rooms, their products and scripts, going live and the live loop, the schedule and the
// dashboard. Ids in paths are URL-encoded.
import type {
  AutoStopPlan,
  Broadcast,
  Current,
  Dashboard,
  LiveSession,
  LoopState,
  PreflightRequest,
  PreflightResult,
  Room,
  RoomDetail,
  RoomProduct,
  RoomScriptLine,
  RoomScripts,
  RoomSummary,
  ScheduleItem,
  StartRoomRequest,
  StartRoomResponse,
  StopReason,
} from '../types';
import type { RequestJson } from './request';

const room = (id: string) => `/api/rooms/${encodeURIComponent(id)}`;

export interface GenerateOptions {
  productIds?: string[];
  length?: 'short' | 'standard' | 'long';
}

export const roomRoutes = (req: RequestJson) => ({
  list: () => req<RoomSummary[]>('GET', '/api/rooms'),
  get: (id: string) => req<RoomDetail>('GET', room(id)),
  create: (r: Room) => req<Room>('POST', '/api/rooms', r),
  update: (r: Room) => req<Room>('PUT', room(r.id), r),
  remove: (id: string) => req<void>('DELETE', room(id)),
  setProducts: (id: string, products: { productId: string; isFocus: boolean }[]) =>
    req<RoomProduct[]>('PUT', `${room(id)}/products`, products),
  scripts: (id: string) => req<RoomScripts[]>('GET', `${room(id)}/scripts`),
  setScript: (id: string, productId: string, lines: { type: string; text: string }[]) =>
    req<RoomScriptLine[]>('PUT', `${room(id)}/scripts/${encodeURIComponent(productId)}`, { lines }),
  generate: (id: string, options: GenerateOptions = {}) =>
    req<{ total: number }>('POST', `${room(id)}/scripts/generate`, options),
  sessions: (id: string) => req<LiveSession[]>('GET', `${room(id)}/sessions`),
  broadcasts: (id: string) => req<Broadcast[]>('GET', `${room(id)}/broadcasts`),
  preflight: (id: string, body: PreflightRequest, options: { play?: boolean } = {}) =>
    req<PreflightResult>('POST', `${room(id)}/preflight${options.play ? '?play=1' : ''}`, body),
  start: (id: string, body: StartRoomRequest) => req<StartRoomResponse>('POST', `${room(id)}/start`, body),
  // Without a reason the server takes it as the operator's own stop.
  stop: (id: string, reason?: StopReason) =>
    req<{ state: LoopState }>('POST', `${room(id)}/stop`, reason === undefined ? undefined : { reason }),
  autoStop: () => req<AutoStopPlan>('GET', '/api/live/autostop'),
  current: () => req<Current>('GET', '/api/live/current'),
  focus: (productId: string) => req<void>('POST', '/api/live/focus', { productId }),
  pause: () => req<void>('POST', '/api/live/pause'),
  resume: () => req<void>('POST', '/api/live/resume'),
  schedule: (from?: number, to?: number) =>
    req<ScheduleItem[]>(
      'GET',
      from === undefined || to === undefined ? '/api/schedule' : `/api/schedule?from=${from}&to=${to}`,
    ),
  dashboard: () => req<Dashboard>('GET', '/api/dashboard'),
});
