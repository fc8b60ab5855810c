// The rooms page: the schedule calendar, the filters and one card per room.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { errorMessage, RoomApi, ServerApi } from '../api';
import { Button, Card, EmptyNote, ErrorNote, Icon, PageFrame, SelectField, TextField, useAction, useAlive, useLatestGate } from '../kit';
import { liveStore, useLive } from '../live/store';
import type { RoomSummary, ScheduleItem, ScriptRule } from '../types';
import { calendarWindow, stepAnchor } from './calendar';
import { RoomCard } from './RoomCard';
import { ScheduleCalendar } from './ScheduleCalendar';
import { filterRooms, liveRoomId, statusFilterOptions } from './status';
import './rooms.css';

export function RoomsPage() {
  const navigate = useNavigate();
  const [rooms, setRooms] = useState<RoomSummary[]>([]);
  const [hosts, setHosts] = useState<ScriptRule[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [status, setStatus] = useState('all');
  const [hostId, setHostId] = useState('');
  const [search, setSearch] = useState('');
  const [anchor, setAnchor] = useState(() => Date.now());
  const [month, setMonth] = useState(false);
  const [items, setItems] = useState<ScheduleItem[]>([]);
  const alive = useAlive();

  const loopState = useLive((s) => s.state);
  const currentRoom = useLive((s) => s.current?.roomId ?? '');
  const currentSession = useLive((s) => s.current?.sessionId ?? '');
  const currentState = useLive((s) => s.current?.state ?? '');
  const liveRoom = liveRoomId({ state: currentState, roomId: currentRoom });

  // The list is read at open, on every change of the live loop and after a delete; requests are
  // numbered and only the answer to the newest one asked is taken.
  const lists = useLatestGate();
  const load = useCallback(async () => {
    const ticket = lists.next();
    try {
      const [r, h] = await Promise.all([RoomApi.list(), ServerApi.listRules()]);
      if (!lists.isLatest(ticket)) return;
      setRooms(r ?? []);
      setHosts(h ?? []);
      setError('');
      setLoading(false);
    } catch (err) {
      if (!lists.isLatest(ticket)) return;
      setError(errorMessage(err));
      setLoading(false);
    }
  }, [lists]);

  useEffect(() => {
    void liveStore.getState().refreshCurrent().catch(() => {});
  }, []);
  // Loaded on opening and again whenever the live loop or its room or session changes.
  useEffect(() => {
    void load();
  }, [load, loopState, currentRoom, currentSession]);

  const win = useMemo(() => calendarWindow(anchor, month), [anchor, month]);
  // The schedule of the shown window, read again after a delete (a deleted room's pills go).
  const [scheduleRead, setScheduleRead] = useState(0);
  const schedules = useLatestGate();
  useEffect(() => {
    const ticket = schedules.next();
    RoomApi.schedule(win.start, win.end).then(
      (list) => {
        if (schedules.isLatest(ticket)) setItems(list ?? []);
      },
      (err) => {
        if (schedules.isLatest(ticket)) setError(errorMessage(err));
      },
    );
  }, [win.start, win.end, scheduleRead, schedules]);

  // One delete at a time, then the list and the schedule afresh.
  const { run: remove } = useAction(
    async (room: RoomSummary) => {
      await RoomApi.remove(room.id);
      if (!alive()) return;
      setScheduleRead((n) => n + 1);
      await load();
    },
    (err) => setError(errorMessage(err)),
  );

  const shown = filterRooms(rooms, { status, hostId, search });
  return (
    <div data-page="RoomsPage">
      <PageFrame
        title="直播间"
        subtitle="排期、开播和复播都在这里"
        actions={
          <Button variant="primary" onClick={() => navigate('/rooms/new')}>
            <Icon name="plus" size={16} /> 创建直播间
          </Button>
        }
      >
        {error ? <ErrorNote message={error} /> : null}
        <ScheduleCalendar
          anchor={anchor}
          month={month}
          window={win}
          items={items}
          liveRoom={liveRoom}
          now={Date.now()}
          onAnchor={setAnchor}
          onStep={(dir) => setAnchor((a) => stepAnchor(a, month, dir))}
          onToggle={() => setMonth((m) => !m)}
        />
        <div className="qn-rooms__filters">
          <div className="qn-rooms__select">
            <SelectField ariaLabel="按状态筛选" options={statusFilterOptions} value={status} onChange={setStatus} />
          </div>
          <div className="qn-rooms__select">
            <SelectField
              ariaLabel="按主播筛选"
              options={[{ value: '', label: '全部主播' }, ...hosts.map((h) => ({ value: h.id, label: h.name }))]}
              value={hostId}
              onChange={setHostId}
            />
          </div>
          <div className="qn-rooms__search">
            <TextField type="search" placeholder="搜索直播间名称" ariaLabel="搜索直播间" value={search} onChange={setSearch} />
          </div>
        </div>
        {loading ? (
          <Card>
            <EmptyNote>加载中…</EmptyNote>
          </Card>
        ) : rooms.length === 0 ? (
          <Card className="qn-rooms__empty">
            <EmptyNote>还没有直播间</EmptyNote>
            <Button variant="primary" onClick={() => navigate('/rooms/new')}>
              创建直播间
            </Button>
          </Card>
        ) : shown.length === 0 ? (
          <Card>
            <EmptyNote>没有符合条件的直播间。</EmptyNote>
          </Card>
        ) : (
          <div className="qn-rooms__grid">
            {shown.map((r) => (
              <RoomCard key={r.id} room={r} hosts={hosts} live={r.displayStatus === 'live' || (liveRoom !== '' && r.id === liveRoom)} onDelete={(x) => void remove(x)} />
            ))}
          </div>
        )}
      </PageFrame>
    </div>
  );
}
