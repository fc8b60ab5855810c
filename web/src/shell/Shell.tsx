// The frame of every page: the title strip (desktop program on a Mac), the top bar, the update
// banner, the start-up notices, the navigation rail and the main area.
import { Tooltip } from '@mantine/core';
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { Link, useLocation } from 'react-router';
import { AccountMenu } from '../account/AccountMenu';
import { creditBalance, useAccount } from '../account/store';
import { AlertBell, HealthPill } from '../alerts/widgets';
import { inDesktop, onSidecarProblem, sidecarProblem } from '../api/connection';
import { cx, Icon, usePulse } from '../kit';
import { isLiveState } from '../live/fold';
import { useResuming } from '../live/resuming';
import { liveStore, useLive } from '../live/store';
import { NoticeStrip } from '../notices/NoticeStrip';
import { UpdateBanner } from '../update';
import { creditPillText, livePillLabel, livePillTarget, railActive, railEntries } from './labels';
import { PageBoundary } from './PageBoundary';
import { AppRoutes } from './routes';
import { useTopOnRoute } from './useTopOnRoute';
import './shell.css';

export function TitleStrip() {
  if (!inDesktop() || !/Mac/.test(navigator.userAgent)) return null;
  return <div className="qn-titlebar qn-titlebar--mac" data-drag-region="" />;
}

function useLiveTarget(): string {
  const state = useLive((s) => s.state);
  const roomId = useLive((s) => s.current?.roomId);
  return livePillTarget(state, roomId);
}

export function LivePill() {
  const state = useLive((s) => s.state);
  const connected = useLive((s) => s.connected);
  const disconnectedSince = useLive((s) => s.disconnectedSince);
  const problem = useSyncExternalStore(onSidecarProblem, sidecarProblem);
  const resuming = useResuming();
  const to = useLiveTarget();
  const startedAt = useLive((s) => s.current?.startedAt ?? 0);
  const lit = connected && isLiveState(state);
  const dot = useRef<HTMLSpanElement>(null);
  usePulse(dot, lit, startedAt);
  return (
    <Link to={to} className="qn-pill" data-testid="live-pill">
      <span ref={dot} className={cx('qn-dot', lit && 'qn-dot--live qn-dot--pulse')} />
      {livePillLabel({ state, connected, disconnectedSince, problem, resuming })}
    </Link>
  );
}

export function CreditPill() {
  const balance = useAccount((s) => creditBalance(s.account));
  if (balance === undefined) return null;
  return (
    <span className="qn-pill" data-testid="credit-pill">
      {creditPillText(balance)}
    </span>
  );
}

export function TopBar() {
  const to = useLiveTarget();
  useEffect(() => {
    void liveStore.getState().refreshCurrent();
  }, []);
  return (
    <header className="qn-topbar">
      <Link to="/" className="qn-logo" aria-label="Tovanne Dari 首页">
        <img className="qn-logo__mark" src="/favicon.png" alt="" />
        Tovanne Dari
      </Link>
      <div className="qn-topbar__right">
        <LivePill />
        <HealthPill to={to} />
        <CreditPill />
        <AlertBell />
        <AccountMenu />
      </div>
    </header>
  );
}

export function NavRail() {
  const { pathname } = useLocation();
  return (
    <nav className="qn-rail" aria-label="主导航">
      {railEntries.map((e) => {
        const active = railActive(e.to, pathname);
        return (
          <Tooltip key={e.to} label={e.label} position="right" withArrow openDelay={200}>
            <Link
              to={e.to}
              className={cx('qn-rail__btn', active && 'is-current')}
              aria-label={e.label}
              aria-current={active ? 'page' : undefined}
            >
              <Icon name={e.icon} />
            </Link>
          </Tooltip>
        );
      })}
    </nav>
  );
}

export function AppShell() {
  const { pathname } = useLocation();
  const main = useRef<HTMLElement>(null);
  useTopOnRoute(main);
  useEffect(() => {
    const stop = (e: Event) => e.preventDefault();
    window.addEventListener('dragover', stop);
    window.addEventListener('drop', stop);
    return () => {
      window.removeEventListener('dragover', stop);
      window.removeEventListener('drop', stop);
    };
  }, []);
  return (
    <div className="qn-shell qn-canvas">
      <TitleStrip />
      <TopBar />
      <UpdateBanner />
      <NoticeStrip />
      <div className="qn-body">
        <NavRail />
        <main ref={main} className="qn-main">
          <PageBoundary resetKey={pathname}>
            <AppRoutes />
          </PageBoundary>
        </main>
      </div>
    </div>
  );
}
