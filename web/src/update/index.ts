// The update flow: the banner for the frame, and what the settings page's "关于与更新" card
// needs (the shared service with its pending update, the progress text).
export { UpdateBanner, CHECK_EVERY_MS, LiveQuestion } from './UpdateBanner';
export type { Rooms } from '../live/liveRoom';
export { installAsking, type InstallOutcome } from './install';
export {
  updateService,
  createUpdateService,
  progressFolder,
  progressText,
  NO_PENDING_UPDATE,
  ROOM_LIVE_REFUSAL,
  INSTALL_ID_KEY,
  DISMISSED_KEY,
  type UpdateInfo,
  type UpdateService,
  type ProgressEvent,
} from './service';
