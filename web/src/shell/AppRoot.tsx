// The application under the theme: the live store runs while it is mounted (also behind the
// sign-in page, so the top bar's state is fed), then the sign-in gate, the hash router and the
// frame with its pages.
import { useEffect } from 'react';
import { HashRouter } from 'react-router';
import { AuthGate } from '../account/AuthGate';
import { liveStore } from '../live/store';
import { AppShell } from './Shell';

export function AppRoot() {
  useEffect(() => {
    liveStore
      .getState()
      .init()
      .catch((err: unknown) => console.error('连接 sidecar 失败:', err));
    return () => liveStore.getState().teardown();
  }, []);
  return (
    <AuthGate>
      <HashRouter>
        <AppShell />
      </HashRouter>
    </AuthGate>
  );
}
