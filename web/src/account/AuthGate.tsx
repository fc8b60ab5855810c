// Puts the sign-in page in front of the whole application while the server says a sign-in is
// required and nobody is signed in.
import { useEffect, useSyncExternalStore, type ReactNode } from 'react';
// The sign-in page comes with the first script (a few KiB): it is the first thing a signed-out
// user sees, and a page loaded on demand would hold back its reveal behind the loading view.
import { LoginPage } from './LoginPage';
import { accountStore, useAccount } from './store';
import { onSidecarProblem, sidecarProblem } from '../api/connection';
import { ErrorNote } from '../kit';
import type { Status } from '../types';

export function needsSignIn(status: Status | null): boolean {
  return status !== null && status.required === true && status.logged_in === false;
}

// reason: why the local server cannot be started, as the desktop program said, shown under the
// loading text while the page goes on looking for the server (a missing server would otherwise
// leave only "加载中…" for as long as the look-up lasts).
export function LoadingView({ reason = '' }: { reason?: string }) {
  return (
    <div
      className="qn-canvas qn-muted"
      style={{
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        gap: 8,
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <div>加载中…</div>
      {reason !== '' && (
        <div style={{ maxWidth: 560 }}>
          <ErrorNote message={reason} />
        </div>
      )}
    </div>
  );
}

export function AuthGate({ children }: { children: ReactNode }) {
  const ready = useAccount((s) => s.ready);
  const status = useAccount((s) => s.status);
  const problem = useSyncExternalStore(onSidecarProblem, sidecarProblem);
  useEffect(() => {
    void accountStore.getState().refreshStatus();
  }, []);
  if (!ready) return <LoadingView reason={problem} />;
  if (needsSignIn(status)) return <LoginPage />;
  return <>{children}</>;
}
