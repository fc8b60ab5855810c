// The Buyin console inside the page: a reserved box that the desktop program's native view
// covers, with a loading layer until the console has loaded once in this run.
import './buyin-view.css';
import { useEffect, useRef, useState } from 'react';
import { BuyinView } from '../api';
import { desktopBridge, inDesktop } from '../desktop/bridge';
import { Card } from '../kit';
import { useBuyinPlacement, type PlacementCommands } from './useBuyinPlacement';

export const loadedEvent = 'buyin-loaded';

// The desktop program sends the loaded event once per run, so it is remembered across mounts.
let loadedOnce = false;

export function BuyinEmbedView({ commands = BuyinView, tickMs }: { commands?: PlacementCommands; tickMs?: number }) {
  const desktop = inDesktop();
  const box = useRef<HTMLDivElement>(null);
  const [loaded, setLoaded] = useState(loadedOnce);
  const error = useBuyinPlacement(box, commands, desktop, tickMs);

  useEffect(() => {
    const bridge = desktopBridge();
    if (!bridge || loaded) return;
    return bridge.listen(loadedEvent, () => {
      loadedOnce = true;
      setLoaded(true);
    });
  }, [loaded]);

  if (!desktop) {
    return (
      <Card>
        <span className="qn-buyin__muted">百应选品需要在桌面客户端中使用。</span>
      </Card>
    );
  }
  return (
    <div className="qn-buyin">
      <div className="qn-buyin__hint">
        下方是真实的百应页面（默认停在选品工作台，左侧可进「达人选品 / 选品广场 / 直播选品」）：选好商品「加选品车」后，点上方「同步选品车」——本地商品列表会与选品车保持一致。
        {error ? <span className="qn-buyin__error">{'　嵌入失败：' + error}</span> : null}
      </div>
      <div className="qn-buyin__box" ref={box} data-testid="buyin-box">
        {loaded ? null : (
          <div className="qn-buyin__loading">
            <div className="qn-buyin__spinner" />
            <span>正在加载百应…</span>
          </div>
        )}
      </div>
    </div>
  );
}

// For tests: forget that the console has loaded.
export function resetBuyinLoaded() {
  loadedOnce = false;
}
