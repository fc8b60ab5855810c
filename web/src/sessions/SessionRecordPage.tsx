// One broadcast's record, for any session of a room: its totals first, then what happened in it.
// A broadcast the server's death cut into segments (automatic resumes continued it) shows its
// totals across them all, then every segment one after another, the one asked for marked and in
// view, with the links to the one before and after it; the room's other broadcasts are there to
// choose from.
import dayjs from 'dayjs';
import { useEffect, useRef } from 'react';
import { Link, useNavigate, useParams } from 'react-router';
import { errorMessage, RoomApi } from '../api';
import { Button, Card, EmptyNote, ErrorNote, PageFrame, ReadFailure, SelectField, cx, useRead } from '../kit';
import type { SegmentRecord } from '../types';
import { broadcastChoiceLabel, broadcastTiles, resumesText, segmentHead } from './broadcast';
import { useRecordPages } from './pages';
import { recordEndAt, recordLabel, recordLabels, recordPath, sessionOutcome, totalTiles } from './record';
import { RecordTimeline } from './Timeline';
import './sessions.css';

// A segment's timeline, its newest entries first and older ones a page at a time when asked for.
function SegmentTimeline({ r, label, roomId }: { r: SegmentRecord; label: string; roomId: string }) {
  const pages = useRecordPages(r.session.id, r);
  return (
    <>
      {pages.more ? (
        <div className="qn-rec__older">
          <Button size="sm" disabled={pages.busy} onClick={pages.loadOlder}>
            {pages.busy ? '读取中…' : '加载更早的记录'}
          </Button>
        </div>
      ) : null}
      {pages.error ? <ErrorNote message={pages.error} /> : null}
      {pages.events.length === 0 ? (
        <EmptyNote>这场直播没有留下过程记录(早于记录功能的场次只有汇总)。</EmptyNote>
      ) : (
        <RecordTimeline
          entries={pages.events}
          end={{ live: r.session.status === 'live', endedAt: recordEndAt(r.session, pages.events, r.endAt) }}
          label={label}
          previousLink={(prev) => recordPath(roomId, prev)}
        />
      )}
    </>
  );
}

// Another segment of the broadcast: its broadcast's record lists it without entries, so its own
// first page is read when it is shown.
function OtherSegmentTimeline({ sessionId, label, roomId }: { sessionId: string; label: string; roomId: string }) {
  const read = useRead(sessionId, () => RoomApi.sessionRecord(sessionId), (err) => `读取这一段的记录失败:${errorMessage(err)}`);
  if (read.status === 'failed') return <ReadFailure message={read.error} onRetry={read.retry} />;
  if (!read.value) return <EmptyNote>加载中…</EmptyNote>;
  return <SegmentTimeline r={read.value} label={label} roomId={roomId} />;
}

export function SessionRecordPage() {
  const { id = '', sessionId = '' } = useParams();
  const navigate = useNavigate();
  const record = useRead(sessionId, () => RoomApi.sessionRecord(sessionId), (err) => `读取场次记录失败:${errorMessage(err)}`);
  // The room's name and its broadcasts are a help: without them the page says less, not nothing.
  const room = useRead(id, () => RoomApi.get(id), errorMessage);
  const broadcasts = useRead(id, () => RoomApi.broadcasts(id), errorMessage);

  const r = record.value;
  const b = r?.broadcast;
  // The segments, the one asked for as its own record reads (the same, and what the page was
  // asked for).
  const segments = (b?.records ?? []).map((s) => (r && s.session.id === r.session.id ? r : s));
  const many = segments.length > 1;
  const last = segments[segments.length - 1] ?? r;
  const now = Date.now();
  const title = room.value?.name || '直播记录';
  const subtitle =
    r && b && last
      ? [
          `${dayjs(b.startedAt || r.session.startedAt).format('YYYY-MM-DD HH:mm')} 开播`,
          recordLabels.outcome[sessionOutcome(last.session, last.endReason)],
          last.endReason ? recordLabel('end', last.endReason) : '',
          resumesText(b.resumes),
        ]
          .filter((x) => x !== '')
          .join(' · ')
      : undefined;

  // The segment asked for comes into view once it is drawn (the first is at the top already).
  const asked = useRef<HTMLElement | null>(null);
  const askedIndex = segments.findIndex((s) => s.session.id === sessionId);
  useEffect(() => {
    if (many && askedIndex > 0) asked.current?.scrollIntoView({ block: 'start' });
  }, [many, askedIndex, sessionId]);

  const list = broadcasts.value ?? [];
  const actions = (
    <>
      {list.length > 1 ? (
        <div className="qn-rec__pick">
          <SelectField
            ariaLabel="场次"
            options={list.map((x) => ({ value: x.id, label: broadcastChoiceLabel(x) }))}
            value={b?.id ?? sessionId}
            onChange={(v) => navigate(recordPath(id, v))}
          />
        </div>
      ) : null}
      {/* To the list of rooms, and it says so (the record is of one room). */}
      <Link to="/rooms">返回直播间列表</Link>
    </>
  );

  return (
    <div data-page="SessionRecordPage">
      <PageFrame title={title} subtitle={subtitle} actions={actions}>
        {record.status === 'failed' ? <ReadFailure message={record.error} onRetry={record.retry} /> : null}
        {record.status === 'reading' ? (
          <Card>
            <EmptyNote>加载中…</EmptyNote>
          </Card>
        ) : null}
        {r && b ? (
          <>
            {r.previousSessionId || r.nextSessionId ? (
              <Card as="nav" aria-label="同一场直播" className="qn-rec__links">
                <span className="qn-muted">{`这场直播因程序异常退出分成了 ${segments.length} 段,由自动复播接续:`}</span>
                {r.previousSessionId ? <Link to={recordPath(id, r.previousSessionId)}>← 上一段</Link> : null}
                {r.nextSessionId ? <Link to={recordPath(id, r.nextSessionId)}>下一段 →</Link> : null}
              </Card>
            ) : null}
            <Card as="section" aria-label="本场汇总">
              <h2 className="qn-rec__h2">本场汇总</h2>
              <dl className="qn-rec__tiles">
                {(many ? broadcastTiles(b, now) : totalTiles(r, now)).map((t) => (
                  <div key={t.label} className="qn-rec__tile" data-total={t.label}>
                    <dt>{t.label}</dt>
                    <dd>{t.value}</dd>
                    {t.note ? <dd className="qn-rec__note">{t.note}</dd> : null}
                  </div>
                ))}
              </dl>
            </Card>
            {many ? (
              segments.map((s, i) => {
                const head = segmentHead(s, i, now);
                const here = s.session.id === sessionId;
                return (
                  <section
                    key={s.session.id}
                    aria-label={head.title}
                    aria-current={here ? 'true' : undefined}
                    className={cx('qn-card', 'qn-rec__segment', here && 'is-current')}
                    ref={
                      here
                        ? (el) => {
                            asked.current = el;
                          }
                        : undefined
                    }
                    data-segment={s.session.id}
                  >
                    <div className="qn-rec__seghead">
                      <h2 className="qn-rec__h2">{head.title}</h2>
                      <span className="qn-rec__span">{head.span}</span>
                      {head.end ? <span className="qn-muted">{head.end}</span> : null}
                    </div>
                    <div className="qn-muted qn-rec__figures">{head.figures}</div>
                    {r && s.session.id === r.session.id ? (
                      <SegmentTimeline r={s} label={`${head.title}过程`} roomId={id} />
                    ) : (
                      <OtherSegmentTimeline sessionId={s.session.id} label={`${head.title}过程`} roomId={id} />
                    )}
                  </section>
                );
              })
            ) : (
              <Card as="section" aria-label="过程记录">
                <h2 className="qn-rec__h2">过程记录</h2>
                <SegmentTimeline r={r} label="本场过程" roomId={id} />
              </Card>
            )}
          </>
        ) : null}
      </PageFrame>
    </div>
  );
}
