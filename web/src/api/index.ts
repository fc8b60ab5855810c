// The client objects the pages call: ServerApi, RoomApi and CloudApi, and the Buyin view's
// desktop commands.
import { audioRoutes } from './audio';
import { buyinCommands } from './buyin';
import { cacheRoutes } from './cache';
import { cloudRoutes } from './cloud';
import { configRoutes } from './config';
import { consoleRoutes } from './consoles';
import { homeRoutes } from './home';
import { noticeRoutes } from './notices';
import { preferenceRoutes } from './preferences';
import { productRoutes } from './products';
import { requestJson, type RequestJson } from './request';
import { roomRoutes } from './rooms';
import { hostRuleRoutes } from './hostRules';
import { sessionRoutes } from './sessions';
import { speechRoutes } from './speech';

export function serverApi(req: RequestJson) {
  return {
    ...configRoutes(req),
    ...productRoutes(req),
    ...hostRuleRoutes(req),
    ...audioRoutes(req),
    ...homeRoutes(req),
    ...consoleRoutes(req),
    ...speechRoutes(req),
    ...noticeRoutes(req),
    ...preferenceRoutes(req),
    ...cacheRoutes(req),
  };
}

export const ServerApi = serverApi(requestJson);
// Rooms, going live and the live loop, with the sessions' records.
export function roomApi(req: RequestJson) {
  return { ...roomRoutes(req), ...sessionRoutes(req) };
}

export const RoomApi = roomApi(requestJson);
export const CloudApi = cloudRoutes(requestJson);
export const BuyinView = buyinCommands();

export { ApiError, CloudQuotaError, PurchaseUnconfirmedError, errorMessage } from './errors';
export { inDesktop, lookupConnection, watchSidecarReady, baseUrl, socketUrl } from './connection';
export { requestJson } from './request';
