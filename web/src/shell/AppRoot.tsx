// The application under the theme: the live store runs while it is mounted (also behind the
// sign-in page, so the top bar's state is fed; started again when a server announces itself
// after the store gave up looking), then the sign-in gate, the hash router and the frame with
// its pages.
import { useEffect } from 'react';
import { HashRouter } from 'react-router';
import { AuthGate } from '../account/AuthGate';
import { onSidecarReady } from '../api/connection';
import { liveStore, runLiveStore } from '../live/store';
import { AppShell } from './Shell';

export function AppRoot() {
  useEffect(() => runLiveStore(liveStore, onSidecarReady), []);
  return (
    <AuthGate>
      <HashRouter>
        <AppShell />
      </HashRouter>
    </AuthGate>
  );
}
