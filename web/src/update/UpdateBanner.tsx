// The strip under the top bar that announces a new version: checks at mount and every 30
// minutes, remembers a version put off with "稍后", and installs with "立即更新" (asking first
// whenever a room is live, since installing ends the broadcast, and again when one went live
// before the switch; the room is ended only once the download has been verified). The last
// install's error shows again after the reload the restart brings, once.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { RoomApi } from '../api';
import { errorText } from '../desktop/bridge';
import { Button, useAction } from '../kit';
import type { Rooms } from '../live/liveRoom';
import { afterCheck, failureToShow, forgetShownFailure, readDismissed, writeDismissed } from './dismissed';
import { installAsking } from './install';
import { defaultDeps, progressText, updateService, type UpdateInfo, type UpdateService } from './service';
import './update.css';

export const CHECK_EVERY_MS = 1_800_000;

// The question before an install while a room is live (the settings card asks it too).
export const LiveQuestion = lazy(() => import('./LiveQuestion'));

const consoleLog = (line: string) => console.info(line);

export interface UpdateBannerProps {
  service?: UpdateService;
  rooms?: Rooms;
  storage?: typeof defaultDeps.storage;
  checkEveryMs?: number;
  log?: (line: string) => void;
}

export function UpdateBanner({
  service = updateService,
  rooms = RoomApi,
  storage = defaultDeps.storage,
  checkEveryMs = CHECK_EVERY_MS,
  log = consoleLog,
}: UpdateBannerProps) {
  const [shown, setShown] = useState<UpdateInfo | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState('');
  const [askLive, setAskLive] = useState<string | null>(null);
  const shownRef = useRef<UpdateInfo | null>(null);
  const dismissed = useRef<string | null>(null);
  if (dismissed.current === null) dismissed.current = readDismissed(storage);

  useEffect(() => {
    let alive = true;
    // An install that failed before this page was loaded (the server it restarted reloads the page).
    void service.lastInstallError().then((text) => {
      if (!alive) return;
      const show = failureToShow(storage, text);
      if (show) setError((shownError) => shownError || show);
    });
    const check = () => {
      service.checkForUpdate().then(
        (found) => {
          if (!alive) return;
          const next = afterCheck(shownRef.current, found, dismissed.current ?? '');
          if (next && next !== shownRef.current) log(`[update] offered v${next.version}`);
          shownRef.current = next;
          setShown(next);
        },
        () => {
          // a failed check changes nothing here
        },
      );
    };
    check();
    const timer = window.setInterval(check, checkEveryMs);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [service, checkEveryMs, log, storage]);

  // One install at a time. While a room is live it asks (first, or when the desktop program
  // found one live right before the switch); once answered (asked: the room to end, empty when
  // its id is not known) it installs, and the program restarts by itself.
  const { busy, run: install } = useAction(
    async (asked: { roomId: string } | null) => {
      setAskLive(null);
      let began = false;
      const outcome = await installAsking(
        service,
        rooms,
        asked,
        () => {
          began = true;
          forgetShownFailure(storage);
          setInstalling(true);
          setError('');
          setProgress(0);
        },
        setProgress,
      );
      if ('askLive' in outcome) {
        if (began) log('[update] not switched: a room is live; asking again');
        setInstalling(false);
        setAskLive(outcome.askLive);
        return false;
      }
      return true;
    },
    (err) => {
      const text = errorText(err);
      log(`[update] install failed: ${text}`);
      setError(text);
      setInstalling(false);
    },
    { leaves: (installed) => installed },
  );

  if (!shown) return null;

  const later = () => {
    writeDismissed(storage, shown.version);
    log(`[update] put off v${shown.version}`);
    shownRef.current = null;
    setShown(null);
  };

  return (
    <div className="qn-update" role="status" data-testid="update-banner">
      <div className="qn-update__text">
        发现新版本 <b className="qn-update__version">v{shown.version}</b>
        {shown.notes && (
          <>
            {' · '}
            <span className="qn-update__notes">{shown.notes}</span>
          </>
        )}
        {error && (
          <>
            {' · '}
            <span className="qn-update__error">{error}</span>
          </>
        )}
      </div>
      <div className="qn-update__actions">
        {installing ? (
          <span className="qn-update__progress">{progressText(progress)}</span>
        ) : (
          <>
            <Button variant="primary" size="sm" disabled={busy} onClick={() => void install(null)}>
              立即更新
            </Button>
            <button type="button" className="qn-update__later" onClick={later}>
              稍后
            </button>
          </>
        )}
      </div>
      {askLive !== null && (
        <Suspense fallback={null}>
          <LiveQuestion onCancel={() => setAskLive(null)} onConfirm={() => void install({ roomId: askLive })} />
        </Suspense>
      )}
    </div>
  );
}
