// The running broadcast's record on the live console, compact: its newest entries read once when
// the console opens the session, then every "record" event of it folded in (a new entry, or a
// window that closed), the newest rows kept (the record page has them all). The box keeps a few
// rows in sight and scrolls; while the newest row is in sight it stays so.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import { errorMessage, RoomApi } from '../api';
import { Card, ReadFailure, useRead } from '../kit';
import { liveStore } from '../live/store';
import { foldEntries, recordEntryOf, recordPath } from '../sessions/record';
import { RecordTimeline } from '../sessions/Timeline';
import type { RecordEntry } from '../types';
import { resumesText } from '../sessions/broadcast';

const liveEnd = { live: true, endedAt: 0 };
// The rows the console reads and keeps.
const consoleRows = 100;

// One session: the console gives it a key of the session, so a new one starts afresh. Of a
// broadcast resumed automatically it is the live segment's (segment counts from 1); the link leads
// to the whole broadcast's record.
export function LiveRecordCard({
  roomId,
  sessionId,
  segment = 1,
  resumes = 0,
}: {
  roomId: string;
  sessionId: string;
  segment?: number;
  resumes?: number;
}) {
  const read = useRead(
    sessionId,
    () => RoomApi.sessionRecord(sessionId, { limit: consoleRows }),
    (err) => `读取本场记录失败:${errorMessage(err)}`,
  );
  // What the socket told of the session since the console opened it; listening from the same
  // moment the record is asked for, so nothing falls between the two.
  const [heard, setHeard] = useState<RecordEntry[]>([]);
  useEffect(
    () =>
      liveStore.getState().onLiveEvent((event) => {
        const entry = recordEntryOf(event, sessionId);
        if (entry) setHeard((list) => foldEntries(list, [entry], consoleRows));
      }),
    [sessionId],
  );
  const entries = useMemo(() => foldEntries(read.value?.events ?? [], heard, consoleRows), [read.value, heard]);

  const box = useRef<HTMLDivElement>(null);
  const atEnd = useRef(true);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [entries]);

  return (
    <Card as="section" aria-label="本场记录">
      <div className="qn-live__recordhead">
        <h2 className="qn-live__h2">本场记录</h2>
        {resumes > 0 ? <span className="qn-muted qn-live__segment">{`第 ${segment} 段 · ${resumesText(resumes)}`}</span> : null}
        <Link to={recordPath(roomId, sessionId)} className="qn-live__recordlink">
          汇总与完整记录
        </Link>
      </div>
      {read.status === 'failed' ? <ReadFailure message={read.error} onRetry={read.retry} /> : null}
      <div
        className="qn-live__record"
        ref={box}
        onScroll={(e) => {
          const el = e.currentTarget;
          atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
        }}
      >
        {entries.length === 0 ? (
          <div className="qn-muted">{read.status === 'reading' ? '加载中…' : '暂无记录'}</div>
        ) : (
          <RecordTimeline entries={entries} end={liveEnd} label="本场过程" previousLink={(id) => recordPath(roomId, id)} />
        )}
      </div>
    </Card>
  );
}
