// A broadcast's record and the automatic resume of one that died with the server.
import type { AutoResumeState, SessionRecord } from '../types';
import type { RequestJson } from './request';

export const sessionRoutes = (req: RequestJson) => ({
  // One page of the record: the newest entries, or (since) those before an earlier page.
  sessionRecord: (id: string, page: { since?: number; limit?: number } = {}) => {
    const q = new URLSearchParams();
    if (page.since) q.set('since', String(page.since));
    if (page.limit) q.set('limit', String(page.limit));
    const query = q.toString();
    return req<SessionRecord>('GET', `/api/sessions/${encodeURIComponent(id)}/record${query ? `?${query}` : ''}`);
  },
  autoResume: () => req<AutoResumeState>('GET', '/api/live/autoresume'),
});
