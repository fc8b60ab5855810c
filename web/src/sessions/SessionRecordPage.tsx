// One broadcast's record, for any session of a room: its totals first, then what happened in it,
// with the sessions before and after it when automatic resumes made one broadcast of several,
// and the room's other sessions to choose from.
import dayjs from 'dayjs';
import { Link, useNavigate, useParams } from 'react-router';
import { errorMessage, RoomApi } from '../api';
import { Button, Card, EmptyNote, ErrorNote, PageFrame, ReadFailure, SelectField, useRead } from '../kit';
import { useRecordPages } from './pages';
import { recordEndAt, recordLabel, recordPath, sessionChoiceLabel, totalTiles } from './record';
import { RecordTimeline } from './Timeline';
import './sessions.css';

export function SessionRecordPage() {
  const { id = '', sessionId = '' } = useParams();
  const navigate = useNavigate();
  const record = useRead(sessionId, () => RoomApi.sessionRecord(sessionId), (err) => `读取场次记录失败:${errorMessage(err)}`);
  // The room's name and its sessions are a help: without them the page says less, not nothing.
  const room = useRead(id, () => RoomApi.get(id), errorMessage);
  const sessions = useRead(id, () => RoomApi.sessions(id), errorMessage);

  const r = record.value;
  // The newest entries first; older ones a page at a time, when asked for.
  const pages = useRecordPages(sessionId, r);
  const title = room.value?.name || '直播记录';
  const subtitle = r
    ? [
        `${dayjs(r.session.startedAt).format('YYYY-MM-DD HH:mm')} 开播`,
        recordLabel('status', r.session.status),
        r.endReason ? recordLabel('end', r.endReason) : '',
      ]
        .filter((x) => x !== '')
        .join(' · ')
    : undefined;
  const list = sessions.value ?? [];
  const actions = (
    <>
      {list.length > 1 ? (
        <div className="qn-rec__pick">
          <SelectField
            ariaLabel="场次"
            options={list.map((s) => ({ value: s.id, label: sessionChoiceLabel(s) }))}
            value={sessionId}
            onChange={(v) => navigate(recordPath(id, v))}
          />
        </div>
      ) : null}
      <Link to="/rooms">返回直播间</Link>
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
        {r ? (
          <>
            {r.previousSessionId || r.nextSessionId ? (
              <Card as="nav" aria-label="同一场直播" className="qn-rec__links">
                <span className="qn-muted">这场直播因程序意外退出分成了几段,由自动复播接续:</span>
                {r.previousSessionId ? <Link to={recordPath(id, r.previousSessionId)}>← 上一段</Link> : null}
                {r.nextSessionId ? <Link to={recordPath(id, r.nextSessionId)}>下一段 →</Link> : null}
              </Card>
            ) : null}
            <Card as="section" aria-label="本场汇总">
              <h2 className="qn-rec__h2">本场汇总</h2>
              <dl className="qn-rec__tiles">
                {totalTiles(r, Date.now()).map((t) => (
                  <div key={t.label} className="qn-rec__tile" data-total={t.label}>
                    <dt>{t.label}</dt>
                    <dd>{t.value}</dd>
                    {t.note ? <dd className="qn-rec__note">{t.note}</dd> : null}
                  </div>
                ))}
              </dl>
            </Card>
            <Card as="section" aria-label="过程记录">
              <h2 className="qn-rec__h2">过程记录</h2>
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
                  label="本场过程"
                  previousLink={(prev) => recordPath(id, prev)}
                />
              )}
            </Card>
          </>
        ) : null}
      </PageFrame>
    </div>
  );
}
