// The account menu, rightmost in the top bar: who is signed in, the balance, settings, sign-out.
// Signing out restarts the program; while a room is live it asks first and stops the room through
// the server's API before that, as closing the window does.
import { lazy, Suspense, useEffect, useState } from 'react';
import { Link } from 'react-router';
import { errorMessage, RoomApi } from '../api';
import { useAction, usePopover } from '../kit';
import type { Account, Status } from '../types';
import { signOutAsking } from './signOut';
import { accountStore, useAccount } from './store';

const SignOutQuestion = lazy(() => import('./SignOutQuestion'));

// Who is signed in: '' while no server has told the page (no status), so that the chip claims no
// sign-in state it does not know.
export function accountName(status: Status | null, account: Account | null): string {
  return status?.phone || account?.username || (status ? '未登录' : '');
}

const grouped = (n: number) => n.toLocaleString('zh-CN');

export function AccountMenu() {
  const status = useAccount((s) => s.status);
  const account = useAccount((s) => s.account);
  const { open, setOpen, anchorRef, panelRef } = usePopover();
  const loggedIn = status?.logged_in === true;
  const [error, setError] = useState('');
  // The live room the question is about (empty when its id is not known), while it is asked.
  const [askRoom, setAskRoom] = useState<string | null>(null);
  useEffect(() => {
    if (loggedIn && !account) void accountStore.getState().refreshAccount();
  }, [loggedIn, account]);

  const name = accountName(status, account);

  // One sign-out at a time (signOutAsking: the question while a room is live, then the stop and
  // the sign-out). A failure stops there and is shown.
  const { busy, run: signOut } = useAction(
    async (asked: { roomId: string } | null) => {
      setError('');
      const outcome = await signOutAsking(RoomApi, asked, () => accountStore.getState().logout());
      if ('askLive' in outcome) {
        setOpen(false);
        setAskRoom(outcome.askLive);
        return;
      }
      setAskRoom(null);
    },
    (err) => {
      const text = errorMessage(err);
      console.warn('[account] 退出登录失败:', text);
      setError(text);
    },
  );

  return (
    <div style={{ position: 'relative' }}>
      <button
        ref={anchorRef}
        type="button"
        className="qn-iconbtn qn-iconbtn--me"
        aria-label={name ? '账号 ' + name : '账号'}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        我
      </button>
      {open ? (
        <div ref={panelRef} className="qn-menu" aria-label="账号菜单" role="menu">
          {name ? <div style={{ fontWeight: 700, padding: '0 12px' }}>{name}</div> : null}
          {account?.error ? (
            <div style={{ color: 'var(--qn-danger)', fontSize: 13, padding: '0 12px' }}>{account.error}</div>
          ) : account ? (
            // One line: the menu grows to the balance rather than breaking a number off it.
            <div className="qn-muted" style={{ fontSize: 13, padding: '0 12px', whiteSpace: 'nowrap' }}>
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
            onClick={() => void signOut(null)}
          >
            {busy && askRoom === null ? '退出中…' : '退出登录'}
          </button>
        </div>
      ) : null}
      {askRoom !== null ? (
        <Suspense fallback={null}>
          <SignOutQuestion busy={busy} error={error} onCancel={() => !busy && setAskRoom(null)} onConfirm={() => void signOut({ roomId: askRoom })} />
        </Suspense>
      ) : null}
    </div>
  );
}
