// Puts the sign-in page in front of the whole application while the server says a sign-in is
// required and nobody is signed in.
import { useEffect, type ReactNode } from 'react';
// The sign-in page comes with the first script (a few KiB): it is the first thing a signed-out
// user sees, and a page loaded on demand would hold back its reveal behind the loading view.
import { LoginPage } from './LoginPage';
import { accountStore, useAccount } from './store';
import type { Status } from '../types';

export function needsSignIn(status: Status | null): boolean {
  return status !== null && status.required === true && status.logged_in === false;
}

export function LoadingView() {
  return (
    <div
      className="qn-canvas qn-muted"
      style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}
    >
      加载中…
    </div>
  );
}

export function AuthGate({ children }: { children: ReactNode }) {
  const ready = useAccount((s) => s.ready);
  const status = useAccount((s) => s.status);
  useEffect(() => {
    void accountStore.getState().refreshStatus();
  }, []);
  if (!ready) return <LoadingView />;
  if (needsSignIn(status)) return <LoginPage />;
  return <>{children}</>;
}
