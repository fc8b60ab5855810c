// A broadcast's entries as a timeline: the time, what happened, its words and, for a window (a
// fault, a silence), how long it lasted, or "进行中" while it is open in a live broadcast.
import { useMemo } from 'react';
import { Link } from 'react-router';
import { cx } from '../kit';
import type { RecordEntry } from '../types';
import { entryRow, type SessionEnd } from './record';
import './sessions.css';

export function RecordTimeline({
  entries,
  end,
  label,
  previousLink,
}: {
  entries: readonly RecordEntry[];
  end: SessionEnd;
  label: string;
  // Where the session an automatic resume continues is shown.
  previousLink?: (sessionId: string) => string;
}) {
  const rows = useMemo(() => entries.map((e) => entryRow(e, { live: end.live, endedAt: end.endedAt })), [entries, end.live, end.endedAt]);
  return (
    <ol className="qn-tl" aria-label={label}>
      {rows.map((r) => (
        <li key={r.seq} className={cx('qn-tl__row', `is-${r.tone}`)} data-kind={r.kind} data-open={r.open || undefined}>
          <span className="qn-tl__time">{r.time}</span>
          <span className="qn-tl__label">{r.label}</span>
          <span className="qn-tl__text">
            {r.text}
            {r.previousSessionId && previousLink ? (
              <>
                {' '}
                <Link to={previousLink(r.previousSessionId)}>查看上一段</Link>
              </>
            ) : null}
          </span>
          <span className={cx('qn-tl__length', r.open && 'is-open')}>{r.length}</span>
        </li>
      ))}
    </ol>
  );
}
