// The live console: health, status and controls, host, products, output and the pause between
// sentences, what is being said, inserted lines, the broadcast's record, the event log and the
// comments panel; or, while the room is not live, what became of it. The page's state and
// requests are ./useLiveConsole's.
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { Link, useParams } from 'react-router';
import { RoomApi } from '../api';
import { HealthPanel } from '../alerts/widgets';
import { useLiveAlerts } from '../alerts/useLiveAlerts';
import { CommentsPanel } from '../comments/CommentsPanel';
import { personaLabel } from '../hosts/persona';
import { Badge, Button, Card, EmptyNote, ErrorNote, LetterAvatar, PageFrame, SelectField, TextAreaField, cx, deviceKindSuffix, onBeat } from '../kit';
import { voiceShortLabel, watchSpeechOptions } from '../tone';
import { useLive } from '../live/store';
import type { Device, InteractionEvent, LiveSession, RoomDetail } from '../types';
import { liveView, type LiveView } from './fold';
import type { InsertFailure } from './inserts';
import { LiveRecordCard } from './LiveRecordCard';
import { failureCause, recordLabels, recordPath, sessionOutcome } from '../sessions/record';
import { parseLogLine } from './logParser';
import { idleView } from './idle';
import { switchingTo, type Ask } from './marked';
import type { OutputNote } from './output';
import { useLiveConsole, type LiveConsole } from './useLiveConsole';
import './console.css';

export const gapChoices = [
  { value: 0, label: '无（紧凑）' },
  { value: 400, label: '0.4 秒' },
  { value: 700, label: '0.7 秒（自然）' },
  { value: 1000, label: '1 秒' },
  { value: 1500, label: '1.5 秒（舒缓）' },
] as const;

// Whole seconds as H…H:MM:SS, the hours not cut to two digits.
export function elapsedText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

const elapsedSince = (startedAt: number) => elapsedText(startedAt ? (Date.now() - startedAt) / 1000 : 0);

// Read on the page's beat (so a new second is drawn in the frame of the beat's other changes),
// and drawn again only when the shown second changes: once a second.
function Elapsed({ startedAt }: { startedAt: number }) {
  const [shown, setShown] = useState(() => elapsedSince(startedAt));
  useEffect(() => {
    let last = elapsedSince(startedAt);
    setShown(last);
    if (!startedAt) return;
    return onBeat(() => {
      const next = elapsedSince(startedAt);
      if (next === last) return;
      last = next;
      setShown(next);
    });
  }, [startedAt]);
  return (
    <span aria-label="已播时长" className="qn-live__elapsed">
      {shown}
    </span>
  );
}

export function LiveConsolePage() {
  const { id = '' } = useParams();
  const c = useLiveConsole(id);
  const { room, loadError, sawLive, actionError } = c.fields;
  const { current } = c;
  if (loadError)
    return (
      <div data-page="LiveConsolePage">
        <PageFrame title="直播中控台" actions={<Link to="/rooms">返回直播间</Link>}>
          <ErrorNote message={loadError} />
        </PageFrame>
      </div>
    );
  if (!room || !current)
    return (
      <div data-page="LiveConsolePage">
        <Card>
          <EmptyNote>加载中…</EmptyNote>
        </Card>
      </div>
    );
  if (!c.liveHere)
    return (
      <div data-page="LiveConsolePage">
        <RoomIdleStatus room={room} state={c.state} liveRoomId={current.roomId ?? ''} stale={sawLive} />
      </div>
    );

  const v = liveView(c.fields, room, current, c.heard);
  const { broadcast } = v;
  return (
    <div data-page="LiveConsolePage" className="qn-live">
      <Health />
      <StatusCard c={c} room={room} v={v} />
      {actionError ? <ErrorNote message={actionError} /> : null}
      <div className="qn-live__cols">
        <div className="qn-live__col">
          <HostCard v={v} />
          <ProductsCard c={c} room={room} marked={v.marked} />
          <OutputCard label={v.outputLabel} kind={v.liveDevice?.kind} note={v.note} gapMs={c.fields.gapMs} onGap={c.changeGap} />
        </div>
        <div className="qn-live__col qn-live__col--wide">
          <NowSpeakingPanel paused={v.paused} sentences={broadcast.sentences} ask={c.fields.ask} products={room.products} />
          <InsertCard text={c.fields.insertText} onText={c.setInsertText} busy={c.inserting} onInsert={c.insert} failure={c.fields.insertFailure} />
          {c.sessionId ? (
            <RecordCard key={c.sessionId} roomId={id} sessionId={c.sessionId} segment={broadcast.segment} resumes={broadcast.resumes} />
          ) : null}
          <EventLogPanel products={room.products} />
        </div>
        <div className="qn-live__col">
          <Comments onError={c.setActionError} earlier={broadcast.previousSessionId ? recordPath(id, broadcast.previousSessionId) : ''} />
        </div>
      </div>
    </div>
  );
}

// The room on air: its name, the time since the broadcast's first start, the output, and the
// controls.
function StatusCard({ c, room, v }: { c: LiveConsole; room: RoomDetail; v: LiveView }) {
  const { confirmStop } = c.fields;
  return (
    <Card as="section" aria-label="直播状态" className="qn-live__status">
      <div className="qn-live__statusleft">
        <Badge tone="live">● LIVE</Badge>
        <h1 className="qn-live__title">{room.name}</h1>
        <Elapsed startedAt={v.broadcast.startedAt} />
        {v.outputLabel ? <Badge>{`输出:${v.outputLabel}`}</Badge> : null}
        {v.paused ? <Badge tone="accent">已暂停</Badge> : null}
      </div>
      <div className="qn-live__controls">
        <Button disabled={c.busy} onClick={v.paused ? c.resume : c.pause}>
          {v.paused ? '继续播报' : '暂停播报'}
        </Button>
        {/* The confirmation lies over the controls, right-aligned where 关闭直播 was (which
            keeps its room, unseen): asked or not, the card keeps its size and nothing under it
            moves. */}
        <span className="qn-live__stop">
          <Button variant="danger" className={confirmStop ? 'is-hidden' : undefined} onClick={() => c.askStop(true)}>
            关闭直播
          </Button>
          {confirmStop ? (
            <span className="qn-live__confirm qn-confirm">
              <span>确定关闭这场直播?</span>
              <Button variant="danger" disabled={c.busy} onClick={c.stop}>
                确认关闭
              </Button>
              <Button variant="ghost" disabled={c.busy} onClick={() => c.askStop(false)} autoFocus>
                取消
              </Button>
            </span>
          ) : null}
        </span>
      </div>
    </Card>
  );
}

function HostCard({ v }: { v: LiveView }) {
  const { currentHost, roomHosts } = v;
  return (
    <Card as="section" aria-label="当前主播">
      <h2 className="qn-live__h2">当前主播</h2>
      {currentHost ? (
        <div className="qn-live__host">
          <LetterAvatar name={currentHost.name} size={44} />
          <div>
            <b>{currentHost.name}</b>
            <HostVoiceLine kind={currentHost.kind} voice={currentHost.voice} />
          </div>
        </div>
      ) : (
        <div className="qn-muted">正在准备…</div>
      )}
      {roomHosts.length > 1 ? <div className="qn-muted">{`共 ${roomHosts.length} 位主播按商品轮流讲解`}</div> : null}
    </Card>
  );
}

// The room's products, the one heard (or asked for) marked, each of the others with "讲这个".
function ProductsCard({ c, room, marked }: { c: LiveConsole; room: RoomDetail; marked: string }) {
  return (
    <Card as="section" aria-label="商品讲解">
      <h2 className="qn-live__h2">商品讲解</h2>
      <ul className="qn-live__products">
        {room.products.map((p, i) => {
          const here = p.id === marked;
          return (
            <li key={p.id} className={cx('qn-live__product', here && 'is-current')} data-product={p.id}>
              <span className="qn-muted qn-live__pos">{String(i + 1).padStart(2, '0')}</span>
              <div className="qn-live__ptext">
                <div>{p.title}</div>
                {p.price ? <div className="qn-muted">{`¥${p.price}`}</div> : null}
              </div>
              {here ? (
                <Badge tone="accent">讲解中</Badge>
              ) : (
                <Button size="sm" disabled={c.busy} onClick={() => c.focus(p.id)}>
                  讲这个
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </Card>
  );
}

// The parts of the console that read what they show themselves, or show nothing of the live
// loop's snapshot: drawn again only when their own inputs change, not with every new snapshot (a
// product switch brings one every few sentences) nor with the product heard.
const Health = memo(HealthPanel);
const Comments = memo(CommentsPanel);
const RecordCard = memo(LiveRecordCard);

// The host's type and voice, the voice by its name (as the host pages name it), its id until the
// speech options are read.
const HostVoiceLine = memo(function HostVoiceLine({ kind, voice }: { kind: string; voice: string }) {
  const options = watchSpeechOptions();
  return <div className="qn-muted">{[personaLabel(kind), voiceShortLabel(options, voice)].filter((x) => x !== '').join(' · ')}</div>;
});

const OutputCard = memo(function OutputCard({
  label,
  kind,
  note,
  gapMs,
  onGap,
}: {
  label: string;
  kind: Device['kind'] | undefined;
  note: OutputNote;
  gapMs: number | null;
  onGap: (value: number) => Promise<void>;
}) {
  return (
    <Card as="section" aria-label="输出">
      <h2 className="qn-live__h2">声音输出</h2>
      <div>{label ? label + deviceKindSuffix(kind) : '—'}</div>
      {note === 'uncapturable' ? (
        <div className="qn-live__accent">
          这个设备不是虚拟声卡,直播伴侣采集不到主播声音。关播后到 <Link to="/rooms/setup">接入向导</Link> 重新接入。
        </div>
      ) : null}
      {note === 'near' ? (
        <div className="qn-muted">
          就近收音:电脑外放,手机靠近收音,会带入环境噪音。要有线接入手机,关播后到 <Link to="/rooms/setup">接入向导</Link> 重新接入。
        </div>
      ) : null}
      <div className="qn-muted">音量请在系统声音或直播伴侣里调节。</div>
      <div className="qn-live__gap">
        <span>句间停顿</span>
        <div className="qn-live__gapselect">
          <SelectField
            ariaLabel="句间停顿"
            disabled={gapMs === null}
            options={[
              ...(gapMs !== null && !gapChoices.some((g) => g.value === gapMs) ? [{ value: String(gapMs), label: `${gapMs} ms` }] : []),
              ...gapChoices.map((g) => ({ value: String(g.value), label: g.label })),
            ]}
            value={gapMs === null ? '' : String(gapMs)}
            onChange={(v) => void onGap(Number(v))}
          />
        </div>
      </div>
    </Card>
  );
});

const InsertCard = memo(function InsertCard({
  text,
  onText,
  busy,
  onInsert,
  failure,
}: {
  text: string;
  onText: (text: string) => void;
  busy: boolean;
  onInsert: (kind: InteractionEvent['kind']) => Promise<void>;
  failure: InsertFailure | null;
}) {
  const trimmed = text.trim();
  return (
    <Card as="section" aria-label="插播">
      <label htmlFor="live-insert" className="qn-field__label">
        插播一句
      </label>
      <div className="qn-live__insert">
        <div className="qn-live__insertfield">
          <TextAreaField
            id="live-insert"
            rows={2}
            ariaLabel="插播内容"
            placeholder="输入要主播说的话,例如:库存只剩最后 20 件了"
            value={text}
            onChange={onText}
          />
        </div>
        <div className="qn-live__insertbtns">
          <Button disabled={trimmed === '' || busy} onClick={() => void onInsert('normal')}>
            排队插入
          </Button>
          <Button variant="primary" disabled={trimmed === '' || busy} onClick={() => void onInsert('pause')}>
            当前句后立即插播
          </Button>
        </div>
      </div>
      {failure ? (
        <div className="qn-live__insertfail" role="alert" data-testid="insert-failure">
          {`「${failure.text}」没有播出:${failure.message}`}
        </div>
      ) : null}
    </Card>
  );
});

export function NowSpeakingPanel({
  paused,
  sentences,
  ask = null,
  products = [],
}: {
  paused: boolean;
  sentences: number;
  // The product asked for with "讲这个", and the room's products to name it by.
  ask?: Ask | null;
  products?: readonly { id: string; title: string }[];
}) {
  const said = useLive((s) => s.currentSentence);
  const switching = switchingTo(ask, useLive((s) => s.statesTold), useLive((s) => s.sentenceProductId));
  // The line the switch cut is not being said any more: what comes instead is.
  const sentence = switching ? `正在切换到「${products.find((p) => p.id === switching)?.title ?? '所选商品'}」…` : said;
  const queueSize = useLive((s) => s.queueSize);
  const alerts = useLiveAlerts();
  const stalled = alerts.some((a) => a.code === 'stalled_local' || a.code === 'stalled' || a.code === 'ws_disconnected');
  return (
    <Card as="section" aria-label="正在播报" className="qn-live__now">
      <div className="qn-live__nowhead">
        <h2 className="qn-live__h2">{stalled && !paused ? '上一句(现在没有在播报)' : '正在播报'}</h2>
        <span className="qn-muted">{`本场已播 ${sentences} 条 · 队列 ${queueSize} 条`}</span>
      </div>
      <div className={cx('qn-live__sentence', (paused || stalled || switching !== '') && 'is-muted')} data-testid="now-speaking" title={paused ? undefined : sentence || undefined}>
        {paused ? '已暂停播报' : sentence || '正在准备话术…'}
      </div>
      <div className="qn-muted">
        {paused ? '插播和互动回复仍会播放;点「继续播报」恢复讲解。' : `即将播报:队列中还有 ${queueSize} 条`}
      </div>
    </Card>
  );
}

// Closed, it reads only the number of lines (which stays at the cap once the log is full), so the
// events of a live room do not draw it again.
const noLines: readonly string[] = [];

export const EventLogPanel = memo(function EventLogPanel({ products }: { products: readonly { id: string; title: string }[] }) {
  const [open, setOpen] = useState(false);
  const count = useLive((s) => s.log.length);
  const log = useLive((s) => (open ? s.log : noLines));
  const box = useRef<HTMLDivElement>(null);
  const titles = useMemo(() => new Map(products.map((p) => [p.id, p.title])), [products]);
  const rows = useMemo(() => (open ? log.map((line) => parseLogLine(line, titles)) : []), [open, log, titles]);
  useEffect(() => {
    if (open && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [open, log]);
  return (
    <Card as="section" aria-label="事件日志">
      <details open={open} onToggle={(e) => setOpen(e.currentTarget.open)}>
        <summary>{`事件日志(${count})`}</summary>
        {open ? (
          <div className="qn-live__log" ref={box}>
            {rows.length === 0 ? (
              <div className="qn-muted">暂无事件</div>
            ) : (
              <table className="qn-live__logtable">
                <thead>
                  <tr>
                    <th style={{ width: 64 }}>时间</th>
                    <th style={{ width: 72 }}>事件</th>
                    <th>内容</th>
                    <th style={{ width: 52, textAlign: 'right' }}>队列</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((r, i) => (
                    <tr key={i} title={r.raw}>
                      <td className="qn-muted qn-live__time">{r.time}</td>
                      <td>
                        <span className="qn-live__pill" style={{ background: r.color }}>
                          {r.label}
                        </span>
                      </td>
                      <td style={r.error ? { color: '#b91c1c' } : undefined}>{r.content}</td>
                      <td className="qn-live__queue">{r.queue === null ? '' : `${r.queue} 条`}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
        ) : null}
      </details>
    </Card>
  );
});

export function RoomIdleStatus({ room, state, liveRoomId, stale = false }: { room: RoomDetail; state: string; liveRoomId: string; stale?: boolean }) {
  const health = useLive((s) => s.health);
  const otherLive = liveRoomId !== '' && liveRoomId !== room.id && (state === 'running' || state === 'preparing' || state === 'stopping');
  const stoppingHere = liveRoomId === room.id && state === 'stopping';
  const [lastSession, setLastSession] = useState<LiveSession | null>(room.lastSession ?? null);
  const [otherName, setOtherName] = useState('');
  // The room's sessions have answered since the state last changed.
  const [read, setRead] = useState(false);

  useEffect(() => {
    setLastSession(room.lastSession ?? null);
    setRead(false);
    if (stoppingHere || otherLive) return;
    let live = true;
    RoomApi.sessions(room.id).then(
      (list) => {
        if (!live) return;
        setRead(true);
        if (!list || list.length === 0) return;
        let best = list[0];
        for (const s of list) if (s.startedAt > best.startedAt) best = s;
        setLastSession(best);
      },
      () => live && setRead(true),
    );
    return () => {
      live = false;
    };
  }, [room, state, stoppingHere, otherLive]);

  useEffect(() => {
    if (!otherLive) return;
    let live = true;
    RoomApi.get(liveRoomId).then(
      (r) => live && setOtherName(r.name),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [otherLive, liveRoomId]);

  const view = idleView({ stoppingHere, otherLive, last: lastSession, read, stale });
  // Why a broadcast that failed will not come back by itself, when its record says so (the
  // refusal of the automatic resume at the cap, which the server keeps in it).
  const [refusal, setRefusal] = useState('');
  const failedId = view === 'failed' ? (lastSession?.id ?? '') : '';
  useEffect(() => {
    setRefusal('');
    if (!failedId) return;
    let live = true;
    RoomApi.sessionRecord(failedId).then(
      (rec) => {
        if (!live) return;
        const refused = [...(rec.events ?? [])].reverse().find((e) => e.kind === 'autoresume.refused');
        setRefusal(refused?.kind === 'autoresume.refused' ? refused.detail.message : '');
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [failedId]);
  const reason = (lastSession ? failureCause(lastSession) : '') || (health?.level === 'critical' ? health.message : '');
  let title: React.ReactNode;
  let text: string;
  let primary: { to: string; text: string } | null;
  if (view === 'reading') {
    return (
      <PageFrame title={room.name}>
        <Card as="section" aria-label="本场状态" className="qn-live__idle">
          <EmptyNote>加载中…</EmptyNote>
        </Card>
      </PageFrame>
    );
  }
  if (view === 'stopping') {
    title = '正在停止直播…';
    text = '正在收尾并记录本场数据,马上就好。';
    primary = null;
  } else if (view === 'other') {
    title = '另一个直播间正在直播';
    const who = otherName ? `「${otherName}」` : '另一个直播间';
    text = `${who}正在直播,同一时间只能开播一个直播间。先关闭那一场,才能在这里开播。`;
    primary = { to: `/rooms/${encodeURIComponent(liveRoomId)}/live`, text: '进入正在直播的中控台' };
  } else if (view === 'failed') {
    // A broadcast that spoke and died, or a start that failed: the record's words for each.
    const died = lastSession !== null && sessionOutcome(lastSession) === 'died';
    title = <span className="qn-live__danger">{died ? `直播已${recordLabels.outcome.died}` : recordLabels.outcome.start_failed}</span>;
    text = reason ? `原因:${reason}` : '没有记录到具体原因,可以查看设置里的日志,或直接复播。';
    primary = { to: `/rooms/${encodeURIComponent(room.id)}/start`, text: '复播' };
  } else {
    title = '本场已结束';
    text = '这个直播间现在没有在直播。复播会沿用商品、话术和主播。';
    primary = { to: `/rooms/${encodeURIComponent(room.id)}/start`, text: '复播' };
  }
  // A broadcast that failed is the most serious outcome: drawn as such, wide and marked.
  return (
    <PageFrame title={room.name}>
      <Card as="section" aria-label="本场状态" className={cx('qn-live__idle', view === 'failed' && 'is-failed')}>
        <h2 className="qn-live__h2">{title}</h2>
        <p className="qn-muted">{text}</p>
        {refusal ? <p className="qn-live__refusal">{refusal}</p> : null}
        {primary ? (
          <div className="qn-live__idlelinks">
            <Link to="/rooms">返回直播间</Link>
            <Link className="qn-btn qn-btn--primary" to={primary.to}>
              {primary.text}
            </Link>
          </div>
        ) : null}
      </Card>
    </PageFrame>
  );
}
