// The application under the theme: the live store runs while it is mounted (also behind the
// sign-in page, so the top bar's state is fed; started again when a server announces itself
// after the store gave up looking), followed by the alerts and the account's balance, with the
// announcements of automatic resumes; then the sign-in gate, the hash router and the frame with
// its pages.
import { useEffect } from 'react';
import { HashRouter } from 'react-router';
import { AuthGate } from '../account/AuthGate';
import { refreshOnAir } from '../account/store';
import { inDesktop, onSidecarReady } from '../api/connection';
import { startResuming, watchResuming } from '../live/resuming';
import { liveStore, runLiveStore } from '../live/store';
import { announcedMemory, watchResumes } from '../alerts/resumes';
import { playAlertBeep } from '../alerts/notifier';
import { alertStore, followLive } from '../alerts/store';
import { RoomApi } from '../api';
import { AppShell } from './Shell';

export function AppRoot() {
  useEffect(() => {
    // Listening before the store starts, so that its first connection is heard.
    const stopAlerts = followLive(alertStore, liveStore);
    const stopAccount = refreshOnAir(liveStore);
    const stopResumes = watchResumes(liveStore, {
      autoResume: RoomApi.autoResume,
      raise: alertStore.getState().raiseAlerts,
      memory: announcedMemory(),
      beep: () => playAlertBeep(),
    });
    const stopResuming = startResuming(watchResuming(liveStore, { autoResume: RoomApi.autoResume, asked: inDesktop() }));
    const stop = runLiveStore(liveStore, onSidecarReady);
    return () => {
      // The store stops first, its tells still heard (the alerts forget what they raised).
      stop();
      stopResumes();
      stopResuming();
      stopAccount();
      stopAlerts();
    };
  }, []);
  return (
    <AuthGate>
      <HashRouter>
        <AppShell />
      </HashRouter>
    </AuthGate>
  );
}
