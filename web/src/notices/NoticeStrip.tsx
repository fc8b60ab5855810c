// The strip under the top bar with what the server had to mend by itself at start-up (a damaged
// settings file or database moved aside, the defaults or a fresh database in its place): read once
// the page is connected, each notice kept until "知道了" dismisses it on the server. The newest few
// are shown, with the number of the rest ("还有 N 条"); each one dismissed lets the next in. A read
// that fails is tried again at the next connection; a dismissal that fails keeps its notice, with
// the error beside it.
import { useEffect, useRef, useState } from 'react';
import { ServerApi, errorMessage } from '../api';
import { Button, useAction } from '../kit';
import { useLive } from '../live/store';
import type { Notice } from '../types';
import { newestNotices } from './newest';
import './notices.css';

export type NoticeApi = Pick<typeof ServerApi, 'listNotices' | 'dismissNotice'>;

function NoticeRow({ notice, api, onDismissed }: { notice: Notice; api: NoticeApi; onDismissed: (id: string) => void }) {
  const [error, setError] = useState('');
  const { busy, run: dismiss } = useAction(
    async () => {
      setError('');
      await api.dismissNotice(notice.id);
      onDismissed(notice.id);
    },
    (err) => setError(errorMessage(err)),
  );
  return (
    <div className="qn-notice" data-testid="notice" data-notice={notice.id}>
      <div className="qn-notice__text">
        {notice.message}
        {error ? (
          <>
            {' · '}
            <span className="qn-notice__error" role="alert">
              {error}
            </span>
          </>
        ) : null}
      </div>
      <Button size="sm" disabled={busy} onClick={() => void dismiss()}>
        知道了
      </Button>
    </div>
  );
}

export function NoticeStrip({ api = ServerApi }: { api?: NoticeApi }) {
  const connected = useLive((s) => s.connected);
  const [notices, setNotices] = useState<Notice[]>([]);
  const read = useRef<'no' | 'reading' | 'done'>('no');
  useEffect(() => {
    if (!connected || read.current !== 'no') return;
    read.current = 'reading';
    api.listNotices().then(
      (list) => {
        read.current = 'done';
        setNotices(Array.isArray(list) ? list : []);
      },
      () => {
        read.current = 'no';
      },
    );
  }, [connected, api]);

  if (notices.length === 0) return null;
  const dismissed = (id: string) => setNotices((list) => list.filter((n) => n.id !== id));
  const { shown, more } = newestNotices(notices);
  return (
    <section className="qn-notices" aria-label="启动提示">
      {shown.map((n) => (
        <NoticeRow key={n.id} notice={n} api={api} onDismissed={dismissed} />
      ))}
      {more > 0 ? (
        <div className="qn-notices__more" data-testid="notices-more">
          还有 {more} 条
        </div>
      ) : null}
    </section>
  );
}
