// The space the speech cache and the drive's download cache take, and clearing them (what is
// queued or playing stays).
import type { CacheUsage } from '../types';
import type { RequestJson } from './request';

export const cacheRoutes = (req: RequestJson) => ({
  cacheUsage: () => req<CacheUsage>('GET', '/api/cache'),
  clearCache: () => req<CacheUsage>('POST', '/api/cache/clear'),
});
