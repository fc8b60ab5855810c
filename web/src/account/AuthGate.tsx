// Puts the sign-in page in front of the whole application while the server says a sign-in is
// required and nobody is signed in.
import { useEffect, useSyncExternalStore, type ReactNode } from 'react';
// The sign-in page comes with the first script (a few KiB): it is the first thing a signed-out
// user sees, and a page loaded on demand would hold back its reveal behind the loading view.
import { LoginPage } from './LoginPage';
import { forgetRelaunch, readRelaunch, relaunchText } from './restart';
import { accountStore, useAccount } from './store';
import { onSidecarProblem, sidecarProblem } from '../api/connection';
import { ErrorNote } from '../kit';
import type { Status } from '../types';

export function needsSignIn(status: Status | null): boolean {
  return status !== null && status.required === true && status.logged_in === false;
}

// The relaunch that started this copy, read once as the page starts (and forgotten once the
// page is ready, so that a later reload says only "加载中…").
const startedBy = readRelaunch();

// text: what the wait is for. reason: why the local server cannot be started, as the desktop
// program said, shown under the text while the page goes on looking for the server (a missing
// server would otherwise leave only the text for as long as the look-up lasts).
export function LoadingView({ reason = '', text = '加载中…' }: { reason?: string; text?: string }) {
  return (
    <div
      className="qn-canvas qn-loading"
      style={{
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        gap: 12,
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <div className="qn-loading__sign" role="status">
        <span className="qn-loading__spinner" aria-hidden="true" />
        <span>{text}</span>
      </div>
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
  const restarting = useAccount((s) => s.restarting);
  const problem = useSyncExternalStore(onSidecarProblem, sidecarProblem);
  useEffect(() => {
    void accountStore.getState().refreshStatus();
  }, []);
  useEffect(() => {
    if (ready) forgetRelaunch();
  }, [ready]);
  // From the sign-in's answer until this copy goes: neither the form nor an application whose
  // server is being stopped.
  if (restarting) return <LoadingView text={relaunchText(restarting)} />;
  if (!ready) return <LoadingView reason={problem} text={relaunchText(startedBy)} />;
  if (needsSignIn(status)) return <LoginPage />;
  return <>{children}</>;
}
