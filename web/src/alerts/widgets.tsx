// The alert bell of the top bar and the three displays of the live health: the live console's
// panel, the top bar's pill and the home page's line.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { Button, Card, Icon, cx, usePopover } from '../kit';
import { clockText } from '../live/clock';
import { useLive } from '../live/store';
import { alertsLevel, isLive, levelLook, type Alert } from './derive';
import { useAlerts } from './store';
import { useLiveAlerts } from './useLiveAlerts';
import './alerts.css';

const dangerColour = 'var(--qn-danger)';
const warnColour = levelLook.warn.colour;

function Dot({ colour, size = 8 }: { colour: string; size?: number }) {
  return (
    <span
      aria-hidden="true"
      style={{ display: 'inline-block', flex: 'none', width: size, height: size, borderRadius: '50%', background: colour }}
    />
  );
}

const alertColour = (level: string) => (level === 'critical' ? dangerColour : warnColour);

export function AlertBell() {
  const alerts = useAlerts((s) => s.alerts);
  const unread = useAlerts((s) => s.unreadAlerts);
  const markRead = useAlerts((s) => s.markAlertsRead);
  const { open, setOpen, anchorRef, panelRef } = usePopover();
  // Open, it reads every list it is told of: a beat can tell one unread after one unread (the
  // first read, a second come before the page was told so), and only the list shows it is new.
  useEffect(() => {
    if (open) markRead();
  }, [open, alerts, unread, markRead]);

  return (
    <div style={{ position: 'relative' }}>
      <button
        ref={anchorRef}
        type="button"
        className="qn-iconbtn"
        aria-label={unread > 0 ? '通知,' + unread + ' 条未读告警' : '通知'}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="bell" size={17} />
        {unread > 0 ? (
          <span
            aria-hidden="true"
            style={{
              position: 'absolute',
              top: 7,
              right: 8,
              width: 9,
              height: 9,
              borderRadius: '50%',
              background: dangerColour,
              boxShadow: '0 0 0 2px #fff',
            }}
          />
        ) : null}
      </button>
      {open ? (
        <div
          ref={panelRef}
          className="qn-menu"
          role="region"
          aria-label="最近告警"
          style={{ width: 340, maxWidth: '80vw' }}
        >
          <div style={{ fontSize: 13, fontWeight: 600 }}>最近告警</div>
          {alerts.length === 0 ? (
            <div className="qn-muted" style={{ fontSize: 13, lineHeight: 1.6 }}>
              暂无告警。直播出现严重异常时会在这里留下记录,并发系统通知和提示音。
            </div>
          ) : (
            <ol style={{ listStyle: 'none', margin: 0, padding: 0, maxHeight: 320, overflowY: 'auto' }}>
              {alerts.map((a) => (
                <li key={a.id} data-code={a.code} style={{ display: 'flex', gap: 8, padding: '6px 0' }}>
                  <span style={{ paddingTop: 6 }}>
                    <Dot colour={alertColour(a.level)} />
                  </span>
                  <div style={{ minWidth: 0 }}>
                    <div style={{ fontSize: 13, overflowWrap: 'anywhere' }}>{a.message}</div>
                    <div className="qn-muted" style={{ fontSize: 12, fontVariantNumeric: 'tabular-nums' }}>
                      {clockText(a.at)}
                      {a.count > 1 ? ' · 重复 ' + a.count + ' 次' : ''}
                    </div>
                  </div>
                </li>
              ))}
            </ol>
          )}
        </div>
      ) : null}
    </div>
  );
}

const showsOwnSeconds = new Set(['stalled_local', 'ws_disconnected', 'ws_reconnecting']);

export function HealthPanel() {
  const alerts = useLiveAlerts();
  const errors = useLive((s) => s.errors);
  const ackErrors = useLive((s) => s.ackErrors);
  return <HealthPanelView alerts={alerts} errors={errors} onAck={ackErrors} now={Date.now()} />;
}

// Whether the element's text is cut (its one line wider than its box), measured again whenever
// its box changes or it shows another text (key).
function useCut(key: string) {
  const ref = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return setCut(false);
    const measure = () => setCut(el.scrollWidth > el.clientWidth);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [key]);
  return { ref, cut };
}

// The panel keeps one height whatever the health says, so that nothing under it moves when it
// changes: the level's line, then one line for the first alert (or the words for "正常"), cut to
// that line; the other alerts and a first one too long for its line show when the operator opens
// them ("另有 N 项", "展开"), as the error record does.
export function HealthPanelView({
  alerts,
  errors,
  onAck,
  now,
}: {
  alerts: Alert[];
  errors: { at: number; message: string }[];
  onAck: () => void;
  now: number;
}) {
  const [open, setOpen] = useState(false);
  const [recordOpen, setRecordOpen] = useState(false);
  const level = alertsLevel(alerts);
  const look = levelLook[level];
  const errorsShown = alerts.some((a) => a.code === 'errors');
  const offerRecord = errors.length > 0 && (recordOpen || !errorsShown);
  const first = useCut(open || !alerts[0] ? '' : alerts[0].code + '\u0000' + alerts[0].message);
  const more = alerts.length - 1;
  const toggle = open ? '收起' : more > 0 ? '另有 ' + more + ' 项' : first.cut ? '展开' : '';
  const recordButton =
    offerRecord && !recordOpen ? (
      <Button variant="ghost" size="sm" onClick={() => setRecordOpen(true)}>
        {'本场错误记录(' + errors.length + ')'}
      </Button>
    ) : null;
  return (
    <Card as="section" aria-label="直播健康状态" className={cx('qn-health', open && 'is-open')}>
      <div role="status" data-level={level} className="qn-health__level">
        <Dot colour={look.colour} size={9} />
        <span style={{ color: look.colour }}>{look.label}</span>
      </div>
      <div className="qn-health__rows">
        {alerts.length === 0 ? (
          <div className="qn-health__row">
            <span className="qn-muted qn-health__text">播报、连接和声音输出没有发现问题</span>
            {recordButton}
          </div>
        ) : (
          // The others stay in the page, hidden, while the panel is closed.
          alerts.map((a, i) => (
            <div key={a.code} className="qn-health__row" hidden={i > 0 && !open}>
              <div data-code={a.code} className="qn-health__alert">
                <Dot colour={alertColour(a.level)} />
                <span
                  ref={i === 0 ? first.ref : undefined}
                  className="qn-health__text"
                  title={open ? undefined : a.message}
                  style={{ color: a.level === 'critical' ? dangerColour : undefined }}
                >
                  {a.message}
                  {a.code === 'errors' && (a.count ?? 0) > 1 ? <span className="qn-muted">{'(共 ' + a.count + ' 条)'}</span> : null}
                </span>
                {a.code === 'errors' ? (
                  <>
                    {a.since ? <span className="qn-muted">{clockText(a.since)}</span> : null}
                    <Button variant="ghost" size="sm" onClick={() => setRecordOpen((o) => !o)}>
                      {recordOpen ? '收起' : '查看全部'}
                    </Button>
                    <Button size="sm" onClick={onAck}>
                      知道了
                    </Button>
                  </>
                ) : a.since && !showsOwnSeconds.has(a.code) && now - a.since >= 60_000 ? (
                  <span className="qn-muted">{'已持续 ' + Math.floor((now - a.since) / 60_000) + ' 分钟'}</span>
                ) : null}
              </div>
              {i === 0 && toggle ? (
                <Button variant="ghost" size="sm" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
                  {toggle}
                </Button>
              ) : null}
              {i === 0 ? recordButton : null}
            </div>
          ))
        )}
      </div>
      {offerRecord && recordOpen ? (
        <div style={{ marginTop: 10 }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
            <span className="qn-muted" style={{ fontSize: 13 }}>
              {'本场错误记录(' + errors.length + ',只保留最近 50 条)'}
            </span>
            <Button variant="ghost" size="sm" onClick={() => setRecordOpen(false)}>
              收起
            </Button>
          </div>
          <ol aria-label="本场错误记录" style={{ margin: '6px 0 0', paddingLeft: 18, maxHeight: 180, overflowY: 'auto', fontSize: 13 }}>
            {[...errors].reverse().map((e, i) => (
              <li key={i}>
                <span className="qn-muted">{clockText(e.at)}</span> {e.message}
              </li>
            ))}
          </ol>
        </div>
      ) : null}
    </Card>
  );
}

export function healthPillLabel(alerts: Alert[]): string {
  return '直播健康:' + (alerts.length > 0 ? alerts.map((a) => a.message).join(';') : '正常');
}

export function HealthPill({ to }: { to: string }) {
  const state = useLive((s) => s.state);
  const alerts = useLiveAlerts();
  if (!isLive(state)) return null;
  const level = alertsLevel(alerts);
  const colour = level === 'ok' ? undefined : levelLook[level].colour;
  return (
    <Link
      to={to}
      className="qn-pill"
      data-level={level}
      aria-label={healthPillLabel(alerts)}
      title={alerts.length > 0 ? alerts.map((a) => a.message).join('\n') : '直播正常'}
      style={{ maxWidth: 340, color: colour }}
    >
      <Dot colour={levelLook[level].colour} />
      <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', minWidth: 0 }}>
        {alerts[0]?.message ?? '正常'}
      </span>
      {alerts.length > 1 ? <span>{' +' + (alerts.length - 1)}</span> : null}
    </Link>
  );
}

export function HealthInline() {
  const alerts = useLiveAlerts();
  if (alerts.length === 0) return null;
  const level = alertsLevel(alerts);
  const colour = levelLook[level].colour;
  return (
    <div role="status" data-level={level} style={{ display: 'flex', alignItems: 'center', gap: 8, color: colour, fontSize: 13 }}>
      <Dot colour={colour} />
      <span>
        {alerts[0].message}
        {alerts.length > 1 ? '(另有 ' + (alerts.length - 1) + ' 项)' : ''}
      </span>
    </div>
  );
}
