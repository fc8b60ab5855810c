// The Douyin consoles as the server sees them: the Buyin selection cart and the anchor
// dashboard's comment feed; and interactions handed to the live loop.
import type { AnchorSettings, AnchorStatus, BuyinStatus, InsertReply, InteractionEvent } from '../types';
import type { RequestJson } from './request';

export const consoleRoutes = (req: RequestJson) => ({
  sendInteraction: (e: InteractionEvent) => req<InsertReply>('POST', '/api/interaction', e),
  buyinStatus: () => req<BuyinStatus>('GET', '/api/buyin/status'),
  buyinPurge: () => req<{ deleted: number }>('DELETE', '/api/buyin/products'),
  anchorStatus: () => req<AnchorStatus>('GET', '/api/anchor/status'),
  anchorSettings: (s: AnchorSettings) => req<AnchorStatus>('PUT', '/api/anchor/settings', s),
  anchorReply: (user: string, text: string) => req<void>('POST', '/api/anchor/reply', { user, text }),
});
