import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { desktopBridge } from './desktop/bridge';
import { StartPage } from './start/StartPage';
import './styles.css';

// The first paint, for the desktop program's log (and its start-up benchmark).
try {
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name === 'first-contentful-paint') console.info(`[perf] first paint after ${Math.round(e.startTime)} ms`);
    }
  }).observe({ type: 'paint', buffered: true });
} catch {
  // no paint timing in this engine
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <StartPage bridge={desktopBridge()} />
  </StrictMode>,
);
