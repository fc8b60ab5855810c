// The schedule calendar: one week or six weeks of planned starts and broadcasts (each once, at
// its first start: its automatic resumes are the same entry).
import dayjs from 'dayjs';
import { useNavigate } from 'react-router';
import { Button, cx } from '../kit';
import type { ScheduleItem } from '../types';
import { entryTitle, scheduleEntries } from '../sessions/broadcast';
import { calendarTitle, itemsByCell, pillIsLive, pillTarget, pillText, startOfDay, weekdayHeader, type CalendarWindow } from './calendar';

export function ScheduleCalendar({
  anchor,
  month,
  window: w,
  items,
  liveRoom,
  now,
  onAnchor,
  onStep,
  onToggle,
}: {
  anchor: number;
  month: boolean;
  window: CalendarWindow;
  items: ScheduleItem[];
  liveRoom: string;
  now: number;
  onAnchor: (ms: number) => void;
  onStep: (dir: -1 | 1) => void;
  onToggle: () => void;
}) {
  const navigate = useNavigate();
  const cells = itemsByCell(w, scheduleEntries(items));
  const today = startOfDay(now);
  const anchorMonth = dayjs(anchor).month();
  return (
    <section className="qn-card qn-cal" aria-label="直播排期">
      <div className="qn-cal__head">
        <h2 className="qn-cal__title">{calendarTitle(anchor)}</h2>
        <div className="qn-cal__nav">
          <Button size="sm" variant="ghost" aria-label={month ? '上个月' : '上一周'} onClick={() => onStep(-1)}>
            ‹
          </Button>
          <Button size="sm" onClick={() => onAnchor(Date.now())}>
            今天
          </Button>
          <Button size="sm" variant="ghost" aria-label={month ? '下个月' : '下一周'} onClick={() => onStep(1)}>
            ›
          </Button>
        </div>
      </div>
      <div className="qn-cal__scroll">
        <div className={cx('qn-cal__grid', month && 'qn-cal__grid--month')} role="grid">
          {weekdayHeader.map((d) => (
            <div key={d} className="qn-cal__weekday" role="columnheader">
              {d}
            </div>
          ))}
          {w.cells.map((start, i) => {
            const d = dayjs(start);
            const isToday = start === today;
            return (
              <div
                key={start}
                role="gridcell"
                data-date={d.format('YYYY-MM-DD')}
                className={cx('qn-cal__cell', isToday && 'is-today', month && d.month() !== anchorMonth && 'is-other')}
              >
                <span className="qn-cal__day">{d.date()}</span>
                {cells[i].map((it) => {
                  const text = pillText(it);
                  // The time on a line of its own, the name under it on up to two lines.
                  return (
                    <button
                      key={`${it.kind}-${it.at}-${it.roomId}-${it.sessionId}`}
                      type="button"
                      className={cx('qn-cal__pill', pillIsLive(it, liveRoom) && 'is-live')}
                      title={entryTitle(text, it)}
                      onClick={() => navigate(pillTarget(it, liveRoom))}
                    >
                      <span className="qn-cal__time">{dayjs(it.at).format('HH:mm')}</span> <span className="qn-cal__name">{it.roomName}</span>
                    </button>
                  );
                })}
              </div>
            );
          })}
        </div>
      </div>
      <div className="qn-cal__foot">
        <Button size="sm" variant="ghost" onClick={onToggle}>
          {month ? '收起为本周' : '展开整月'}
        </Button>
      </div>
    </section>
  );
}
