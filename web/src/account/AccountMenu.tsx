// The account menu, rightmost in the top bar: who is signed in, the balance, settings, sign-out.
// Signing out restarts the program; while a room is live it asks first and stops the room through
// the server's API before that, as closing the window does.
import { lazy, Suspense, useEffect, useState } from 'react';
import { Link } from 'react-router';
import { errorMessage, RoomApi } from '../api';
import { usePopover } from '../kit';
import { liveRoomToEnd } from '../live/liveRoom';
import type { Account, Status } from '../types';
import { accountStore, useAccount } from './store';

const SignOutQuestion = lazy(() => import('./SignOutQuestion'));

export function accountName(status: Status | null, account: Account | null): string {
  return status?.phone || account?.username || '未登录';
}

const grouped = (n: number) => n.toLocaleString('zh-CN');

export function AccountMenu() {
  const status = useAccount((s) => s.status);
  const account = useAccount((s) => s.account);
  const { open, setOpen, anchorRef, panelRef } = usePopover();
  const loggedIn = status?.logged_in === true;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // The live room the question is about (empty when its id is not known), while it is asked.
  const [askRoom, setAskRoom] = useState<string | null>(null);
  useEffect(() => {
    if (loggedIn && !account) void accountStore.getState().refreshAccount();
  }, [loggedIn, account]);

  const name = accountName(status, account);

  // Stops the live room first when there is one; a failure stops there and is shown.
  const signOut = async (roomId: string | null) => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      if (roomId) await RoomApi.stop(roomId);
      await accountStore.getState().logout();
      setAskRoom(null);
    } catch (err) {
      const text = errorMessage(err);
      console.warn('[account] 退出登录失败:', text);
      setError(text);
    } finally {
      setBusy(false);
    }
  };

  // A sign-out ends a live room as an update's install does, so it asks by the same rule.
  const onSignOut = async () => {
    const room = await liveRoomToEnd();
    if (room) {
      setOpen(false);
      setError('');
      setAskRoom(room.roomId);
      return;
    }
    void signOut(null);
  };

  return (
    <div style={{ position: 'relative' }}>
      <button
        ref={anchorRef}
        type="button"
        className="qn-iconbtn qn-iconbtn--me"
        aria-label={'账号 ' + name}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        我
      </button>
      {open ? (
        <div ref={panelRef} className="qn-card qn-menu" aria-label="账号菜单" role="menu">
          <div style={{ fontWeight: 700, padding: '0 12px' }}>{name}</div>
          {account?.error ? (
            <div style={{ color: 'var(--qn-danger)', fontSize: 13, padding: '0 12px' }}>{account.error}</div>
          ) : account ? (
            <div className="qn-muted" style={{ fontSize: 13, padding: '0 12px' }}>
              {'积分余额 ' + grouped(account.quota) + ' · 已用 ' + grouped(account.used_quota)}
            </div>
          ) : null}
          {error && askRoom === null ? (
            <div role="alert" style={{ color: 'var(--qn-danger)', fontSize: 13, padding: '0 12px' }}>
              {error}
            </div>
          ) : null}
          <Link to="/settings" className="qn-menu__item" role="menuitem" onClick={() => setOpen(false)}>
            设置
          </Link>
          <button
            type="button"
            className="qn-menu__item"
            role="menuitem"
            style={{ color: 'var(--qn-danger)' }}
            disabled={busy}
            onClick={() => void onSignOut()}
          >
            {busy && askRoom === null ? '退出中…' : '退出登录'}
          </button>
        </div>
      ) : null}
      {askRoom !== null ? (
        <Suspense fallback={null}>
          <SignOutQuestion busy={busy} error={error} onCancel={() => !busy && setAskRoom(null)} onConfirm={() => void signOut(askRoom)} />
        </Suspense>
      ) : null}
    </div>
  );
}
