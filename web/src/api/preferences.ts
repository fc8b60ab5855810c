// This machine's preferences (kept apart from the settings record): read whole, changed by the
// keys given; the answer is the whole stored object.
import type { Preferences } from '../types';
import type { RequestJson } from './request';

export const preferenceRoutes = (req: RequestJson) => ({
  getPreferences: () => req<Preferences>('GET', '/api/preferences'),
  savePreferences: (change: Partial<Preferences>) => req<Preferences>('PUT', '/api/preferences', change),
});
