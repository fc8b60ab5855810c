// Settings.
import type { Config, ConfigReply } from '../types';
import type { RequestJson } from './request';

export const configRoutes = (req: RequestJson) => ({
  getConfig: () => req<ConfigReply>('GET', '/api/config'),
  saveConfig: (config: Config) => req<Config>('PUT', '/api/config', config),
});
