import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { watchSidecarReady } from './api/connection';
import { applyCompositing } from './kit/compositing';
import { ThemeProvider } from './kit/theme';
import { liveStore } from './live/store';
import { AppRoot } from './shell/AppRoot';
import { PageBoundary } from './shell/PageBoundary';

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

// Read-only figures of the live store, for diagnostics and the benchmark.
(window as unknown as { __qnLiveStats: () => object }).__qnLiveStats = () => {
  const s = liveStore.getState();
  return { state: s.state, connected: s.connected, log: s.log.length, errors: s.errors.length, alerts: s.alerts.length };
};

// The look for the way the window is drawn, decided once before the first render.
applyCompositing(document.documentElement, window as unknown as { __QUILLON_COMPOSITING__?: unknown });

// A server that comes back with another port or token reloads the page.
watchSidecarReady();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider>
      {/* Below the frame's own boundary (around each page) this one keeps a failing frame from
          leaving an empty window. */}
      <PageBoundary resetKey="" homeLink={false}>
        <AppRoot />
      </PageBoundary>
    </ThemeProvider>
  </StrictMode>,
);
