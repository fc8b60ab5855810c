// The account menu, rightmost in the top bar: who is signed in, the balance, settings, sign-out.
import { useEffect } from 'react';
import { Link } from 'react-router';
import { usePopover } from '../kit';
import type { Account, Status } from '../types';
import { accountStore, useAccount } from './store';

export function accountName(status: Status | null, account: Account | null): string {
  return status?.phone || account?.username || '未登录';
}

const grouped = (n: number) => n.toLocaleString('zh-CN');

export function AccountMenu() {
  const status = useAccount((s) => s.status);
  const account = useAccount((s) => s.account);
  const { open, setOpen, anchorRef, panelRef } = usePopover();
  const loggedIn = status?.logged_in === true;
  useEffect(() => {
    if (loggedIn && !account) void accountStore.getState().refreshAccount();
  }, [loggedIn, account]);

  const name = accountName(status, account);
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
          <Link to="/settings" className="qn-menu__item" role="menuitem" onClick={() => setOpen(false)}>
            设置
          </Link>
          <button
            type="button"
            className="qn-menu__item"
            role="menuitem"
            style={{ color: 'var(--qn-danger)' }}
            onClick={() => {
              setOpen(false);
              void accountStore
                .getState()
                .logout()
                .catch((err: unknown) => console.warn('[account] 退出登录失败:', err));
            }}
          >
            退出登录
          </button>
        </div>
      ) : null}
    </div>
  );
}
