// The home page: whether a room is live, today's figures, the last seven days, the recent rooms
// and the state of every connection. It reads once per visit, the dashboard again whenever the
// live loop changes, and writes nothing; a read that fails says so, with a retry, instead of
// passing for "no data yet".
import { useRef, type ReactNode } from 'react';
import { Link } from 'react-router';
import { creditBalance, useAccount } from '../account/store';
import { HealthInline } from '../alerts/widgets';
import { errorMessage, RoomApi, ServerApi } from '../api';
import { Badge, Card, cx, Icon, ReadFailure, useRead, type IconName, type Read } from '../kit';
import { PageFrame } from '../kit';
import { useLive } from '../live/store';
import { roomStatusLabel } from '../rooms/status';
import { recordPath } from '../sessions/record';
import { resumesText } from '../sessions/broadcast';
import type { Dashboard } from '../types';
import {
  accountRow,
  audioRow,
  barHeights,
  buyinRow,
  chartLabel,
  dashboardHasData,
  failedReadsText,
  groupDigits,
  hoursMinutes,
  recentAction,
  broadcastLengthText,
  broadcastStartText,
  todayBroadcastsText,
  unreadRow,
  type StatusValue,
} from './summary';
import './home.css';

const todayText = () => new Date().toLocaleDateString('zh-CN', { month: 'long', day: 'numeric', weekday: 'long' });

function LiveCard() {
  const state = useLive((s) => s.state);
  const sentence = useLive((s) => s.currentSentence);
  const roomId = useLive((s) => s.current?.roomId ?? '');
  const live = state === 'running' || state === 'preparing';
  const to = live && roomId ? `/rooms/${encodeURIComponent(roomId)}/live` : '/rooms';
  return (
    <Card as="section" aria-label="正在直播" className={cx('qn-home__live', live && 'is-live')}>
      <div className="qn-home__live-body">
        {live ? (
          <>
            <Badge tone="live">● LIVE</Badge>
            <p className="qn-home__sentence">{sentence || '正在准备话术…'}</p>
            <HealthInline />
          </>
        ) : (
          <>
            <div className="qn-home__idle">当前没有在直播</div>
            <p className="qn-muted">选好主播和商品就可以开播,声音会输出到虚拟声卡供直播伴侣采集。</p>
          </>
        )}
      </div>
      <Link to={to} className="qn-btn qn-btn--primary">
        {live ? '进入直播间' : '去开播'}
      </Link>
    </Card>
  );
}

function TodayTiles({ dashboard, unread }: { dashboard: Dashboard | null; unread: boolean }) {
  const account = useAccount((s) => s.account);
  const credit = creditBalance(account);
  const data = dashboardHasData(dashboard);
  const t = dashboard?.today;
  // The time and the 场 of broadcasts: a start and its automatic resumes are one.
  const broadcasts = data && t ? todayBroadcastsText(t) : { value: '—', note: '' };
  const tiles: [string, string, string?][] = [
    ['今日开播时长', data && t ? hoursMinutes(t.broadcastSec) : '—'],
    ['今日播报', data && t ? `${groupDigits(t.sentences)} 条` : '—'],
    ['今日开播场次', broadcasts.value, broadcasts.note],
    ['账户积分', credit === undefined ? '—' : groupDigits(credit)],
  ];
  return (
    <section aria-label="今日数据" className="qn-home__today">
      <div className="qn-home__tiles">
        {tiles.map(([label, value, note]) => (
          <Card key={label} className="qn-home__tile">
            <div className="qn-home__tile-label">{label}</div>
            <div className="qn-home__tile-value">
              {value}
              {note ? <span className="qn-home__tile-note">{note}</span> : null}
            </div>
          </Card>
        ))}
      </div>
      {data || unread ? null : <p className="qn-muted qn-home__hint">开播后这里会显示数据</p>}
    </section>
  );
}

function WeekChart({ dashboard }: { dashboard: Dashboard | null }) {
  // The broadcasts' hours: from each first start to its last end.
  const days = (dashboard?.last7 ?? []).map((d) => ({ date: d.date, hours: d.broadcastHours }));
  const heights = barHeights(days.map((d) => d.hours));
  return (
    <Card as="section" aria-label="近 7 天开播时长" className="qn-home__chart">
      <div className="qn-home__card-head">
        <h2>近 7 天开播时长</h2>
        <span className="qn-home__unit">单位:小时</span>
      </div>
      <div className="qn-home__bars">
        {days.map((d, i) => (
          <div key={`${d.date}-${i}`} className="qn-home__col">
            <span className="qn-home__hours">{d.hours}</span>
            <div
              role="img"
              aria-label={`${d.date} 开播 ${d.hours} 小时`}
              className={cx('qn-home__bar', i === days.length - 1 && 'is-today')}
              style={{ height: heights[i] }}
            />
          </div>
        ))}
      </div>
      <div className="qn-home__dates">
        {days.map((d, i) => (
          <span key={`${d.date}-${i}`}>{chartLabel(d.date, i, days.length)}</span>
        ))}
      </div>
    </Card>
  );
}

function RecentRoomsTable({ dashboard, hosts }: { dashboard: Dashboard; hosts: Map<string, string> }) {
  const now = Date.now();
  return (
    <Card as="section" aria-label="最近直播间区域" className="qn-home__recent">
      <div className="qn-home__card-head">
        <h2>最近直播间</h2>
        <Link to="/rooms" className="qn-home__all">
          查看全部 →
        </Link>
      </div>
      <div className="qn-home__table-scroll">
        <table aria-label="最近直播间" className="qn-home__table">
          <thead>
            <tr>
              <th>直播间</th>
              <th>状态</th>
              <th>主播</th>
              <th>商品</th>
              <th>最近开播</th>
              <th>时长</th>
              <th className="is-right">操作</th>
            </tr>
          </thead>
          <tbody>
            {dashboard.recent.map((r) => {
              const a = recentAction(r);
              const lead = r.hostIds?.[0];
              return (
                <tr key={r.id}>
                  <td className="qn-home__room">{r.name}</td>
                  <td>
                    <Badge tone={r.displayStatus === 'live' ? 'live' : 'neutral'}>{roomStatusLabel(r)}</Badge>
                  </td>
                  <td>{(lead && hosts.get(lead)) || '—'}</td>
                  <td>{r.productCount} 个</td>
                  <td>
                    {r.lastSession ? (
                      <Link to={recordPath(r.id, r.lastSession.id)} title="查看这场直播的记录">
                        {broadcastStartText(r.lastBroadcast)}
                      </Link>
                    ) : (
                      broadcastStartText(r.lastBroadcast)
                    )}
                  </td>
                  <td>
                    {broadcastLengthText(r.lastBroadcast, now)}
                    {r.lastBroadcast && r.lastBroadcast.resumes > 0 ? (
                      <span className="qn-home__resumes">{resumesText(r.lastBroadcast.resumes)}</span>
                    ) : null}
                  </td>
                  <td className="is-right">
                    <Link to={a.to} className={cx('qn-btn', 'qn-btn--sm', a.primary ? 'qn-btn--primary' : 'qn-btn--secondary')}>
                      {a.label}
                    </Link>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </Card>
  );
}

function StatusRow({ name, row }: { name: string; row: StatusValue }) {
  return (
    <div className="qn-home__status" data-row={name}>
      <span className="qn-home__status-name">{name}</span>
      <span className="qn-home__status-value">
        {row.action ? (
          <Link to={row.action.to} className="qn-home__status-action">
            {row.action.label}
          </Link>
        ) : null}
        <Badge tone={row.fine ? 'neutral' : 'accent'}>{row.value}</Badge>
      </span>
    </div>
  );
}

function ShortcutLink({ to, icon, title, children }: { to: string; icon: IconName; title: string; children: ReactNode }) {
  return (
    <Link to={to} className="qn-home__shortcut">
      <span className="qn-home__shortcut-icon">
        <Icon name={icon} size={20} />
      </span>
      <span>
        <span className="qn-home__shortcut-title">{title}</span>
        <span className="qn-home__shortcut-desc">{children}</span>
      </span>
    </Link>
  );
}

// The four reads of the page, once per visit, each read again by the retry when it failed.
const readDashboard = () => RoomApi.dashboard();
const readBuyin = () => ServerApi.buyinStatus();
const readAudio = () => ServerApi.audioSetup();
const readHosts = () => ServerApi.listRules();

// The dashboard, read again whenever the live loop's state, room or session changes (a start or a
// stop from anywhere: this page, the API, a resume, the automatic stop), as the top bar follows
// the live store; while a fresh one is read the last one stays shown.
function useDashboard(): { read: Read<Dashboard>; dashboard: Dashboard | null } {
  const state = useLive((s) => s.state);
  const room = useLive((s) => s.current?.roomId ?? '');
  const session = useLive((s) => s.current?.sessionId ?? '');
  const read = useRead(`home:${state}:${room}:${session}`, readDashboard, errorMessage);
  const last = useRef<Dashboard | null>(null);
  if (read.status !== 'reading') last.current = read.value ?? null;
  return { read, dashboard: read.status === 'reading' ? last.current : (read.value ?? null) };
}

export function HomePage() {
  const { read: dashboardRead, dashboard } = useDashboard();
  const buyinRead = useRead('home', readBuyin, errorMessage);
  const audioRead = useRead('home', readAudio, errorMessage);
  const hostsRead = useRead('home', readHosts, errorMessage);
  const hosts = new Map((hostsRead.value ?? []).map((r) => [r.id, r.name]));
  const connected = useLive((s) => s.connected);
  const status = useAccount((s) => s.status);
  const failed = (
    [
      ['今日数据', dashboardRead],
      ['巨量百应状态', buyinRead],
      ['虚拟声卡状态', audioRead],
      ['主播列表', hostsRead],
    ] as [string, Read<unknown>][]
  ).filter(([, r]) => r.status === 'failed');

  return (
    <div data-page="HomePage">
      <PageFrame title="首页" subtitle={todayText()}>
        <div className="qn-home">
          {failed.length > 0 ? (
            <ReadFailure
              message={failedReadsText(
                failed.map(([name]) => name),
                failed[0][1].error,
              )}
              onRetry={() => failed.forEach(([, r]) => r.retry())}
            />
          ) : null}
          <LiveCard />
          <TodayTiles dashboard={dashboard} unread={dashboardRead.status === 'failed'} />
          <div className="qn-home__row">
            <WeekChart dashboard={dashboard} />
            {dashboard && dashboard.recent.length > 0 ? <RecentRoomsTable dashboard={dashboard} hosts={hosts} /> : null}
          </div>
          <div className="qn-home__row">
            <Card as="section" aria-label="连接状态" className="qn-home__side">
              <h2 className="qn-home__side-title">连接状态</h2>
              <StatusRow name="本地服务" row={{ value: connected ? '已连接' : '未连接', fine: connected }} />
              <StatusRow name="云端账号" row={accountRow(status)} />
              <StatusRow name="巨量百应" row={buyinRead.status === 'failed' ? unreadRow : buyinRow(buyinRead.value ?? null)} />
              <StatusRow name="虚拟声卡" row={audioRead.status === 'failed' ? unreadRow : audioRow(audioRead.value ?? null)} />
            </Card>
            <Card as="section" aria-label="快捷入口" className="qn-home__side">
              <h2 className="qn-home__side-title">快捷入口</h2>
              <div className="qn-home__shortcuts">
                <ShortcutLink to="/hosts/new" icon="host" title="新建虚拟主播">
                  设置声音、语气和话术风格
                </ShortcutLink>
                <ShortcutLink to="/products/buyin" icon="sync" title="同步选品车">
                  从巨量百应拉取最新商品
                </ShortcutLink>
                <ShortcutLink to="/rooms" icon="live" title="直播间">
                  选主播和商品,开始播报
                </ShortcutLink>
              </div>
            </Card>
          </div>
        </div>
      </PageFrame>
    </div>
  );
}
