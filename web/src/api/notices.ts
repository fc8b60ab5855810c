// What the server had to mend by itself at start-up (a damaged settings file or database moved
// aside), kept until the page dismisses it.
import type { Notice } from '../types';
import type { RequestJson } from './request';

export const noticeRoutes = (req: RequestJson) => ({
  listNotices: () => req<Notice[]>('GET', '/api/notices'),
  dismissNotice: (id: string) => req<void>('DELETE', `/api/notices/${encodeURIComponent(id)}`),
});
