// The virtual hosts' routes (the server keeps a host as a script rule, under /api/rules). Ids go
// into paths as they are.
import type { ScriptRule } from '../types';
import type { RequestJson } from './request';

export const hostRuleRoutes = (req: RequestJson) => ({
  listRules: () => req<ScriptRule[]>('GET', '/api/rules'),
  createRule: (r: ScriptRule) => req<ScriptRule>('POST', '/api/rules', r),
  updateRule: (r: ScriptRule) => req<ScriptRule>('PUT', `/api/rules/${r.id}`, r),
  deleteRule: (id: string) => req<void>('DELETE', `/api/rules/${id}`),
});
