// A broadcast's record and the automatic resume of one that died with the server.
import type { AutoResumeState, SessionRecord } from '../types';
import type { RequestJson } from './request';

export const sessionRoutes = (req: RequestJson) => ({
  sessionRecord: (id: string) => req<SessionRecord>('GET', `/api/sessions/${encodeURIComponent(id)}/record`),
  autoResume: () => req<AutoResumeState>('GET', '/api/live/autoresume'),
});
