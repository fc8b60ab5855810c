// The first page: which desktop program and local server the page is connected to.
import { useEffect, useState } from 'react';
import { errorText, type DesktopBridge } from '../desktop/bridge';
import { watchConnection, type ConnectionState } from '../connection/connection';

export function StartPage({ bridge }: { bridge: DesktopBridge | undefined }) {
  const [state, setState] = useState<ConnectionState>({ kind: 'waiting' });
  const [version, setVersion] = useState('');

  useEffect(() => {
    if (!bridge) return;
    const stop = watchConnection(bridge, (s) => {
      if (s.kind === 'ready') console.info(`[connection] ready on port ${s.connection.port}`);
      if (s.kind === 'failed') console.warn(`[connection] failed: ${s.message}`);
      setState(s);
    });
    let live = true;
    bridge.invoke<string>('app_version').then(
      (v) => live && setVersion(String(v)),
      (err) => console.warn(`[app] version: ${errorText(err)}`),
    );
    return () => {
      live = false;
      stop();
    };
  }, [bridge]);

  return (
    <main className="qn-start">
      <header className="qn-start__head">
        <img className="qn-start__logo" src="/favicon.png" alt="" width={48} height={48} />
        <h1>Tovanne Dari</h1>
      </header>
      {bridge ? <ServerStatus state={state} /> : <p className="qn-start__note">未在桌面客户端中运行</p>}
      <dl className="qn-start__facts">
        <dt>桌面客户端</dt>
        <dd>{bridge ? (version ? `v${version}` : '—') : '无'}</dd>
      </dl>
    </main>
  );
}

function ServerStatus({ state }: { state: ConnectionState }) {
  switch (state.kind) {
    case 'waiting':
      return (
        <p className="qn-start__status" data-state="waiting" role="status">
          正在连接本地服务…
        </p>
      );
    case 'ready':
      return (
        <p className="qn-start__status" data-state="ready" role="status">
          本地服务已就绪 <code>127.0.0.1:{state.connection.port}</code>
        </p>
      );
    case 'failed':
      return (
        <p className="qn-start__status" data-state="failed" role="alert">
          无法连接本地服务：{state.message}
        </p>
      );
  }
}
