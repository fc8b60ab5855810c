import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { watchSidecarReady } from './api/connection';
import { ThemeProvider } from './kit/theme';
import { AppRoot } from './shell/AppRoot';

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

// A server that comes back with another port or token reloads the page.
watchSidecarReady();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider>
      <AppRoot />
    </ThemeProvider>
  </StrictMode>,
);
