// The settings page's card "关于与更新": the running version, a manual check and the install of
// what it found (asking first whenever a room is live, since installing ends the broadcast, and
// again when one went live before the switch; the room is ended only once the download has been
// verified).
import { Suspense, useEffect, useState } from 'react';
import { RoomApi } from '../api';
import { errorText } from '../desktop/bridge';
import { Button, FormCard, palette, useAction, useAlive } from '../kit';
import { installAsking, LiveQuestion, progressText, updateService, type InstallOutcome, type Rooms, type UpdateInfo, type UpdateService } from '../update';

type State = { kind: 'idle' } | { kind: 'checking' } | { kind: 'latest' } | { kind: 'available'; info: UpdateInfo } | { kind: 'installing'; info: UpdateInfo };

export function AboutUpdateCard({
  service = updateService,
  rooms = RoomApi,
}: {
  service?: UpdateService;
  rooms?: Rooms;
}) {
  const [version, setVersion] = useState('');
  const [state, setState] = useState<State>({ kind: 'idle' });
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState('');
  const [askLive, setAskLive] = useState<{ roomId: string; info: UpdateInfo } | null>(null);
  const alive = useAlive();

  useEffect(() => {
    void service.getAppVersion().then((v) => {
      if (alive()) setVersion(v);
    });
  }, [service]);

  const { run: check } = useAction(
    async () => {
      setState({ kind: 'checking' });
      setError('');
      const info = await service.checkForUpdate();
      if (alive()) setState(info ? { kind: 'available', info } : { kind: 'latest' });
    },
    (err) => {
      setError(errorText(err));
      setState({ kind: 'idle' });
    },
  );

  // One install at a time, as the banner's: asked while a room is live (first, or when the
  // desktop program found one live right before the switch; asked: the room to end), then until
  // the program restarts by itself; a failure or a question offers the update again.
  const { busy: installing, run: install } = useAction(
    async (info: UpdateInfo, asked: { roomId: string } | null) => {
      setAskLive(null);
      let outcome: InstallOutcome;
      try {
        outcome = await installAsking(
          service,
          rooms,
          asked,
          () => {
            setState({ kind: 'installing', info });
            setError('');
            setProgress(0);
          },
          (p) => {
            if (alive()) setProgress(p);
          },
        );
      } catch (err) {
        if (alive()) setState({ kind: 'available', info });
        throw err;
      }
      if ('askLive' in outcome) {
        if (alive()) setState({ kind: 'available', info });
        setAskLive({ roomId: outcome.askLive, info });
        return false;
      }
      return true;
    },
    (err) => setError(errorText(err)),
    { leaves: (installed) => installed },
  );

  return (
    <FormCard>
      <h2 className="qn-settings__heading">关于与更新</h2>
      <p className="qn-settings__note">
        当前版本 v{version || '—'}。客户端更新由 tovanne 统一签名分发,安装后会自动重启。
      </p>
      <div className="qn-settings__row">
        {state.kind === 'available' ? (
          <>
            <Button variant="primary" disabled={installing} onClick={() => void install(state.info, null)}>
              更新到 v{state.info.version}
            </Button>
            <span className="qn-settings__note">{state.info.notes || '有新版本可用'}</span>
          </>
        ) : state.kind === 'installing' ? (
          <span className="qn-settings__note">{progressText(progress)}</span>
        ) : (
          <>
            <Button onClick={() => void check()} disabled={state.kind === 'checking'}>
              {state.kind === 'checking' ? '检查中…' : '检查更新'}
            </Button>
            {state.kind === 'latest' && <span style={{ color: palette.ok, fontSize: 13 }}>已是最新版本</span>}
          </>
        )}
      </div>
      {error && (
        <div style={{ color: palette.danger, fontSize: 13 }} role="alert">
          {error}
        </div>
      )}
      {askLive !== null && (
        <Suspense fallback={null}>
          <LiveQuestion
            onCancel={() => setAskLive(null)}
            onConfirm={() => void install(askLive.info, { roomId: askLive.roomId })}
          />
        </Suspense>
      )}
    </FormCard>
  );
}
