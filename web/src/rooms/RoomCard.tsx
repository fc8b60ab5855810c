// One room: cover, status, the lead host, its broadcasts (their records, from the latest; a
// broadcast's automatic resumes said on it, not counted as more), the failure reason and the
// actions.
import { useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { driveRefId, useImageUrl } from '../drive';
import { Button, cx, usePopover } from '../kit';
import type { RoomSummary, ScriptRule } from '../types';
import { failureCause, recordPath } from '../sessions/record';
import { broadcastsText, resumesText } from '../sessions/broadcast';
import { cardSubtitle, dateBadge, draftResumeStep, roomStatusLabel } from './status';

type MenuState = 'closed' | 'open' | 'confirm';

function StatusAction({ room, onFailure }: { room: RoomSummary; onFailure: () => void }) {
  const navigate = useNavigate();
  const id = encodeURIComponent(room.id);
  switch (room.displayStatus) {
    case 'live':
      return (
        <Button size="sm" variant="primary" onClick={() => navigate(`/rooms/${id}/live`)}>
          进入中控台
        </Button>
      );
    case 'ready':
      return <Button size="sm" onClick={() => navigate(`/rooms/${id}/start`)}>开播</Button>;
    case 'ended':
      return <Button size="sm" onClick={() => navigate(`/rooms/${id}/start`)}>复播</Button>;
    case 'failed':
      return <Button size="sm" onClick={onFailure}>查看原因</Button>;
    default:
      // A draft is still being made: the wizard says so from its first frame.
      return <Button size="sm" onClick={() => navigate(`/rooms/${id}/edit/${draftResumeStep(room)}`, { state: { creating: true } })}>继续编辑</Button>;
  }
}

export function RoomCard({
  room,
  hosts,
  live,
  onDelete,
}: {
  room: RoomSummary;
  hosts: ScriptRule[];
  live: boolean;
  onDelete: (room: RoomSummary) => void;
}) {
  const navigate = useNavigate();
  const [failure, setFailure] = useState(false);
  const [menu, setMenuState] = useState<MenuState>('closed');
  const pop = usePopover();
  const shown: MenuState = pop.open ? menu : 'closed';
  const setMenu = (m: MenuState) => {
    setMenuState(m);
    pop.setOpen(m !== 'closed');
  };
  const leadId = room.hostIds?.[0];
  const lead = leadId ? (hosts.find((h) => h.id === leadId)?.name ?? '') : '';
  const reason = room.lastSession ? failureCause(room.lastSession) : '';
  // A drive cover ("cloud:…") comes through the shared drive image; a web address as it is.
  const cover = useImageUrl(driveRefId(room.cover) !== undefined || /^https?:\/\//.test(room.cover) ? room.cover : '');
  // A cover that does not load (gone, offline) leaves the card's own background, not a broken image.
  const [brokenCover, setBrokenCover] = useState('');
  const id = encodeURIComponent(room.id);
  return (
    <article className="qn-card qn-room" aria-label={room.name} data-room={room.id}>
      <div className="qn-room__head">
        {cover.url && cover.url !== brokenCover ? (
          <img className="qn-room__cover" src={cover.url} alt="" referrerPolicy="no-referrer" onError={() => setBrokenCover(cover.url)} />
        ) : null}
        <span className={cx('qn-room__status', `qn-room__status--${room.displayStatus}`)}>{roomStatusLabel(room)}</span>
        <span className="qn-room__date">{dateBadge(room)}</span>
        <div className="qn-room__frost">
          <div className="qn-room__name">{room.name}</div>
          <div className="qn-room__sub">{cardSubtitle(room)}</div>
        </div>
      </div>
      <div className="qn-room__host">
        <span className="qn-room__avatar" aria-hidden="true">
          {Array.from(lead)[0] ?? '?'}
        </span>
        <span>{lead || '未选主播'}</span>
        <span className="qn-room__sep">·</span>
        {room.lastSession ? (
          <Link to={recordPath(room.id, room.lastSession.id)} title="查看场次记录">
            {broadcastsText(room.broadcastCount, 0)}
          </Link>
        ) : (
          <span>{broadcastsText(room.broadcastCount, 0)}</span>
        )}
        {room.resumeCount > 0 ? <span className="qn-room__resumes">{`· ${resumesText(room.resumeCount)}`}</span> : null}
      </div>
      {room.category ? <div className="qn-room__category">{room.category}</div> : null}
      {failure && reason ? (
        <div className="qn-room__failure" role="note">
          <span>{reason}</span>
          <Button size="sm" onClick={() => navigate(`/rooms/${id}/start`)}>
            重新开播
          </Button>
        </div>
      ) : null}
      <div className="qn-room__foot">
        <StatusAction room={room} onFailure={() => setFailure((f) => !f)} />
        <span className="qn-room__more" ref={pop.anchorRef}>
          <Button
            size="sm"
            variant="ghost"
            aria-label="更多操作"
            aria-expanded={shown !== 'closed'}
            onClick={() => setMenu(shown === 'closed' ? 'open' : 'closed')}
          >
            ···
          </Button>
          {shown !== 'closed' ? (
            <div className="qn-room__menu" ref={pop.panelRef} role="menu">
              {shown === 'open' ? (
                <>
                  <button type="button" role="menuitem" onClick={() => navigate(`/rooms/${id}/edit/basic`)}>
                    编辑
                  </button>
                  <button
                    type="button"
                    role="menuitem"
                    className="is-danger"
                    disabled={live}
                    onClick={() => setMenu('confirm')}
                  >
                    删除
                  </button>
                  {live ? <div className="qn-room__note">直播中不能删除,请先关闭直播</div> : null}
                </>
              ) : (
                <div className="qn-room__confirm qn-confirm">
                  <p>删除「{room.name}」及其话术和场次记录?</p>
                  <div className="qn-room__confirm-actions">
                    <Button
                      size="sm"
                      variant="danger"
                      onClick={() => {
                        setMenu('closed');
                        onDelete(room);
                      }}
                    >
                      确认删除
                    </Button>
                    <Button size="sm" onClick={() => setMenu('closed')}>
                      取消
                    </Button>
                  </div>
                </div>
              )}
            </div>
          ) : null}
        </span>
      </div>
    </article>
  );
}
