// The desktop commands that drive the embedded Buyin console view. Outside the desktop program
// each fails at once.
import type { DesktopBridge } from '../desktop/bridge';
import { desktopBridge, errorText } from '../desktop/bridge';
import type { Connection } from '../types';
import { lookupConnection } from './connection';

export const needsDesktopMessage = '请在桌面客户端中使用百应';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The rectangle in whole CSS pixels, at least 1 wide and high.
export function embedRect(r: Rect): Rect {
  return {
    x: Math.round(r.x),
    y: Math.round(r.y),
    w: Math.max(1, Math.round(r.w)),
    h: Math.max(1, Math.round(r.h)),
  };
}

export function buyinCommands(
  bridge: () => DesktopBridge | undefined = desktopBridge,
  lookup: () => Promise<Connection> = lookupConnection,
) {
  async function run(name: string, args?: Record<string, unknown>): Promise<void> {
    const b = bridge();
    if (!b) throw new Error(needsDesktopMessage);
    try {
      await b.invoke(name, args);
    } catch (err) {
      throw new Error(errorText(err));
    }
  }
  return {
    embedBuyin: (r: Rect) => run('buyin_embed', { ...embedRect(r) }),
    hideBuyinEmbed: () => run('buyin_embed_hide'),
    openBuyin: async () => {
      if (!bridge()) throw new Error(needsDesktopMessage);
      const c = await lookup();
      return run('open_buyin', { port: c.port, token: c.token });
    },
    reloginBuyin: () => run('buyin_relogin'),
    gotoBuyin: (path: string) => run('buyin_goto', { path }),
  };
}
