// The comments panel of the live console: the anchor dashboard window, comment capture,
// automatic answers and their interval, and the recent comments with a manual answer each.
// The server keeps the recent comments in memory only: after an automatic resume (the server had
// died) the list and its count start afresh, and the panel says where the earlier ones went: the
// previous segment's record, which counts them and their answers.
import { useEffect } from 'react';
import { Link } from 'react-router';
import { ActionButton, Badge, Button, Card, EmptyNote, SelectField, useAction } from '../kit';
import { desktopBridge, errorText, inDesktop } from '../desktop/bridge';
import { errorMessage } from '../api';
import { commentKey, liveStore, useLive } from '../live/store';
import type { AnchorSettings, LiveComment } from '../types';
import { connectedOf, kindLabel, outcomeLabel, replyIntervals, statusText } from './rules';
import './comments.css';

export const anchorPollMs = 3_000;

async function openAnchor(): Promise<void> {
  const bridge = desktopBridge();
  if (!bridge) throw new Error('请在桌面客户端中使用');
  await bridge.invoke('open_anchor');
}

export function CommentsPanel({
  onError,
  earlier = '',
}: {
  onError: (message: string) => void;
  // The record of the segment before the live one (an automatic resume), or "".
  earlier?: string;
}) {
  const anchor = useLive((s) => s.anchor);

  useEffect(() => {
    void liveStore.getState().refreshAnchor();
    const t = window.setInterval(() => void liveStore.getState().refreshAnchor(), anchorPollMs);
    return () => window.clearInterval(t);
  }, []);

  // One settings change at a time, each until its answer (a quick second click would undo the
  // first one on the server).
  const { busy: changing, run: change } = useAction(
    (s: AnchorSettings) => liveStore.getState().updateAnchor(s),
    (err) => onError(errorMessage(err)),
  );
  const reply = (c: LiveComment) => liveStore.getState().replyToComment(c);
  const replyFailed = (err: unknown) => onError(errorMessage(err));

  const connected = connectedOf(anchor);
  const recent = anchor?.recent ?? [];
  const list = [...recent].reverse();
  const every = anchor?.replyEverySec ?? 30;
  const desktop = inDesktop();

  return (
    <Card as="section" aria-label="评论管理" className="qn-comments">
      <div className="qn-comments__head">
        <h2 className="qn-comments__title">抖音评论</h2>
        <span data-testid="anchor-status">
          <Badge tone={connected ? 'accent' : 'neutral'}>{statusText(anchor)}</Badge>
        </span>
      </div>
      <div className="qn-comments__controls">
        <Button
          size="sm"
          variant="primary"
          disabled={!desktop}
          title={desktop ? undefined : '请在桌面客户端中使用'}
          onClick={() => openAnchor().catch((err) => onError(errorText(err)))}
        >
          {anchor?.windowOpen ? '打开中控台窗口' : '连接抖音中控台'}
        </Button>
        <label className="qn-comments__check">
          <input type="checkbox" checked={!!anchor?.capture} disabled={!anchor || changing} onChange={() => void change({ capture: !anchor?.capture })} />
          评论抓取
        </label>
        <label className="qn-comments__check">
          <input
            type="checkbox"
            checked={!!anchor?.autoReply}
            disabled={!anchor || changing}
            onChange={() => void change({ autoReply: !anchor?.autoReply })}
          />
          主播随机回应
        </label>
        <span className="qn-muted">
          每
          <span className="qn-comments__select">
            <SelectField
              ariaLabel="回应间隔"
              disabled={!anchor || changing}
              options={[...((replyIntervals as readonly number[]).includes(every) ? [] : [every]), ...replyIntervals].map((n) => ({
                value: String(n),
                label: `${n} 秒`,
              }))}
              value={String(every)}
              onChange={(v) => void change({ replyEverySec: Number(v) })}
            />
          </span>
          一条
        </span>
        <Button size="sm" disabled={!anchor || changing || recent.length === 0} onClick={() => void change({ clearRecent: true })}>
          清空
        </Button>
      </div>
      {!desktop ? <div className="qn-muted qn-comments__desktop">请在桌面客户端中使用</div> : null}
      {connected && anchor && !anchor.panelFound ? (
        <div className="qn-comments__amber">中控台窗口里没找到「互动评论」卡片：请在那个窗口切到「直播大屏」页并保持可见。</div>
      ) : null}
      <p className="qn-muted qn-comments__help">
        在弹出的窗口里登录抖音并保持开着，直播间评论会抓到这里。开启随机回应后，主播会按设定间隔从最近的评论里挑一条没回过的，用当前商品的信息口头回答；也可以点单条的「回应」。
      </p>
      {earlier ? (
        <p className="qn-comments__earlier" role="note">
          自动复播后评论从头计数：复播前收到的评论和给出的回应，条数记在上一段的记录里。<Link to={earlier}>查看上一段</Link>
        </p>
      ) : null}
      {list.length === 0 ? (
        <EmptyNote>还没有评论</EmptyNote>
      ) : (
        <ul className="qn-comments__list" aria-label="评论列表">
          {list.map((c) => {
            const pill = kindLabel(c.kind);
            return (
              <li key={commentKey(c)} className="qn-comments__item">
                <div className="qn-comments__line">
                  <span className="qn-comments__text">
                    {pill ? <span className="qn-comments__pill">{pill}</span> : null}
                    <b>{c.user}</b>
                    <span className="qn-muted">：</span>
                    {c.text}
                  </span>
                  {c.replied ? (
                    <Badge tone={c.status === 'replied' ? 'accent' : 'neutral'}>{outcomeLabel(c.status)}</Badge>
                  ) : (
                    <ActionButton size="sm" onAction={() => reply(c)} onError={replyFailed}>
                      回应
                    </ActionButton>
                  )}
                </div>
                {c.reason && c.status !== 'replied' ? <div className="qn-muted qn-comments__sub">{`未回应:${c.reason}`}</div> : null}
                {c.reply ? <div className="qn-comments__reply">{`主播：${c.reply}`}</div> : null}
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}
