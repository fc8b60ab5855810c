import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { watchSidecarReady } from './api/connection';
import { applyCompositing } from './kit/compositing';
import { ThemeProvider } from './kit/theme';
import { alertStore } from './alerts/store';
import { liveStats, offerLiveStats, type StatsWindow } from './live/stats';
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

// The live store's figures for the benches, where the test knobs are on.
offerLiveStats(window as StatsWindow, () => liveStats(liveStore.getState(), alertStore.getState().alerts));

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
