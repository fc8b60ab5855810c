// The host step: the enabled virtual hosts as cards, one host or several that take turns (the
// first is the lead), a preview of each with a line of this room's own script, the room's
// summary and the final save. And the done page with the length of one pass over the script.
import { useEffect, useState } from 'react';
import { Link, useLocation, useNavigate, useParams } from 'react-router';
import { errorMessage, RoomApi, ServerApi } from '../api';
import { Badge, Button, Card, EmptyNote, ErrorNote, Icon, LetterAvatar, ReadFailure, cx, sameValue, useAction, useAlive, useRead } from '../kit';
import { enabledHosts } from '../hosts';
import { presetLabel, previewRequest, untilHeard, voiceShortLabel, watchSpeechOptions } from '../tone';
import type { RoomDetail, ScriptRule } from '../types';
import { savingText, useReportUnsaved, useStepNavigate, WizardFooter, type StepProps } from './common';
import {
  backSaveText,
  chooseHost,
  finishText,
  loopMinutes,
  loopModeText,
  hostPersonaLine,
  openingSelection,
  positionBadge,
  roomRecordOf,
  secondsPerLine,
  stepPath,
  type DraftLine,
} from './rules';
import './wizard.css';

export function RoomHostStep({ detail, creating, onUnsaved }: StepProps) {
  const navigate = useNavigate();
  const go = useStepNavigate(creating);
  const alive = useAlive();
  const [selection, setSelection] = useState<string[]>([]);
  // The selection the room's stored hosts give: a different one is unsaved.
  const [opening, setOpening] = useState<string[]>([]);
  const [multi, setMulti] = useState(false);
  const [sample, setSample] = useState<DraftLine | null>(null);
  const [lineCount, setLineCount] = useState(detail.lineCount);
  const [playing, setPlaying] = useState('');
  // The labels only: without them a voice shows as its id.
  const options = watchSpeechOptions();
  const [error, setError] = useState('');
  const failed = (err: unknown) => setError(errorMessage(err));
  // The room's hosts are saved only from a host list that was read: an unread list would
  // store an empty selection over the room's hosts.
  const hostList = useRead(detail.id, ServerApi.listRules, errorMessage);
  const hosts = hostList.status === 'read' ? enabledHosts(hostList.value ?? []) : null;
  const hostIdsKey = (detail.hostIds ?? []).join('\u0000');

  useEffect(() => {
    if (hostList.status !== 'read') return;
    const sel = openingSelection(detail.hostIds ?? [], enabledHosts(hostList.value ?? []));
    setSelection(sel);
    setOpening(sel);
    setMulti(sel.length > 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hostList.status, hostList.value, hostIdsKey]);

  useEffect(() => {
    RoomApi.scripts(detail.id).then(
      (scripts) => {
        if (!alive()) return;
        const first = scripts.find((s) => (s.lines ?? []).length > 0)?.lines[0];
        setSample(first ? { type: first.type, text: first.text } : null);
        setLineCount(scripts.reduce((n, s) => n + (s.lines ?? []).length, 0));
      },
      (err) => alive() && setError(errorMessage(err)),
    );
  }, [alive, detail.id]);

  // One preview at a time, from the click until its line has been heard.
  const { run: hear } = useAction(async (h: ScriptRule) => {
    if (!sample) return;
    setPlaying(h.id);
    try {
      const { durationMs } = await ServerApi.ttsPreview({ text: sample.text, type: sample.type, ...previewRequest(h) });
      await untilHeard(durationMs, sample.text);
    } finally {
      if (alive()) setPlaying('');
    }
  }, failed);

  const hostsRead = hosts !== null;
  // A room made before is edited: the done page says it was saved, not made.
  const finish = finishText(detail.displayStatus);
  const { busy: saving, run: saveTo } = useAction(
    async (to: string) => {
      await RoomApi.update({ ...roomRecordOf(detail), hostIds: selection });
      navigate(to, detail.displayStatus === 'draft' ? undefined : { state: { edited: true } });
    },
    failed,
    { leaves: true },
  );
  const save = (to: string) => {
    if (hostsRead) void saveTo(to);
  };

  const unsaved = !sameValue(selection, opening);
  useReportUnsaved(unsaved, onUnsaved);

  const names = selection.map((id) => hosts?.find((h) => h.id === id)?.name ?? '').filter((n) => n);
  const summary: [string, string][] = [
    ['直播间', detail.name],
    ['类目', detail.category || '—'],
    ['商品', `${detail.products.length} 个 · ${loopModeText(detail.loopMode)}`],
    ['话术', `${lineCount} 句`],
    ['主播', names.length ? names.join('、') : '未选择'],
    ['福利', detail.theme || '—'],
  ];

  return (
    <>
      {hostList.status === 'failed' ? <ReadFailure message={`主播列表读取失败:${hostList.error}`} onRetry={hostList.retry} /> : null}
      {error ? <ErrorNote message={error} /> : null}
      <div className="qn-wz-two">
        <Card aria-label="选择主播" className="qn-wz-wide">
          <div className="qn-wz-toolbar">
            <h2 className="qn-wz-h2">本场主播</h2>
            <Link to="/hosts/new">+ 新建虚拟主播</Link>
          </div>
          {!hosts ? (
            <EmptyNote>{hostList.status === 'failed' ? '主播列表没有读到,读到之前不能保存。' : '加载中…'}</EmptyNote>
          ) : hosts.length === 0 ? (
            <EmptyNote>
              还没有启用的虚拟主播。<Link to="/hosts/new">新建虚拟主播</Link>
            </EmptyNote>
          ) : (
            <div className="qn-wz-hosts">
              {hosts.map((h) => {
                const on = selection.includes(h.id);
                const badge = positionBadge(selection, h.id);
                const persona = hostPersonaLine(h);
                return (
                  <div key={h.id} className={cx('qn-wz-host', on && 'is-selected')}>
                    <button
                      type="button"
                      className="qn-wz-host__pick"
                      aria-pressed={on}
                      aria-label={`选择主播 ${h.name}`}
                      onClick={() => setSelection((sel) => chooseHost(sel, h.id, multi))}
                    >
                      <LetterAvatar name={h.name} size={44} />
                      <span className="qn-wz-host__text">
                        <strong title={h.name}>{h.name}</strong>
                        <span className="qn-muted" title={`${voiceShortLabel(options, h.voice)} · ${presetLabel(options, h.ttsPreset)}`}>
                          {voiceShortLabel(options, h.voice)} · {presetLabel(options, h.ttsPreset)}
                        </span>
                      </span>
                      {badge ? <Badge tone="accent">{badge}</Badge> : null}
                    </button>
                    {persona ? <div className="qn-muted qn-wz-host__persona">{persona}</div> : null}
                    <Button
                      size="sm"
                      aria-label={`用本场话术试听 ${h.name}`}
                      disabled={!sample || playing !== ''}
                      onClick={() => void hear(h)}
                    >
                      <Icon name="play" size={14} /> {playing === h.id ? '播放中' : '用本场话术试听'}
                    </Button>
                  </div>
                );
              })}
            </div>
          )}
          <div className="qn-wz-multi">
            <label>
              <input
                type="checkbox"
                checked={multi}
                onChange={(e) => {
                  const on = e.currentTarget.checked;
                  setMulti(on);
                  if (!on) setSelection((sel) => sel.slice(0, 1));
                }}
              />
              多主播轮流讲解
            </label>
            <div className="qn-muted">勾选后可多选,按选择顺序在商品之间轮换声音,降低长时间直播的重复感</div>
          </div>
        </Card>
        <Card aria-label="确认直播间信息" className="qn-wz-side">
          <h2 className="qn-wz-h2">确认直播间信息</h2>
          <dl className="qn-wz-dl">
            {summary.map(([term, value]) => (
              <div key={term}>
                <dt>{term}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          <p className="qn-muted qn-wz-note">换主播只改变声音与语气,话术不变。</p>
          <Button variant="primary" disabled={saving || !hostsRead || selection.length === 0} onClick={() => void save(`/rooms/${encodeURIComponent(detail.id)}/done`)}>
            {savingText(saving, finish)}
          </Button>
        </Card>
      </div>
      <WizardFooter back={<Button onClick={() => go(stepPath(detail.id, 'scripts'))}>上一步</Button>} unsaved={unsaved}>
        <Button aria-label={backSaveText(creating)} disabled={saving || !hostsRead} onClick={() => void save('/rooms')}>
          {savingText(saving, backSaveText(creating))}
        </Button>
      </WizardFooter>
    </>
  );
}

export function RoomDonePage() {
  const { id = '' } = useParams();
  const edited = (useLocation().state as { edited?: boolean } | null)?.edited === true;
  const [detail, setDetail] = useState<RoomDetail | null>(null);
  const [lead, setLead] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    let current = true;
    setDetail(null);
    setError('');
    (async () => {
      const d = await RoomApi.get(id);
      const hosts = await ServerApi.listRules();
      if (!current) return;
      setLead(hosts.find((h) => h.id === (d.hostIds ?? [])[0])?.name ?? '');
      setDetail(d);
    })().catch((err) => current && setError(errorMessage(err)));
    return () => {
      current = false;
    };
  }, [id]);

  return (
    <div data-page="RoomDonePage" className="qn-wz-done">
      {error ? (
        <ErrorNote message={error} />
      ) : !detail ? (
        <Card>
          <EmptyNote>加载中…</EmptyNote>
        </Card>
      ) : (
        <>
          <div className="qn-wz-done__head">
            <span className="qn-wz-done__check" aria-label="成功" role="img">
              ✓
            </span>
            <h1>{edited ? '直播间修改已保存' : '直播间创建完成'}</h1>
            <p className="qn-muted">「{detail.name}」已保存,可以现在开播,也可以稍后在直播间列表里开播</p>
          </div>
          <div className="qn-wz-tiles" role="group" aria-label="直播间摘要">
            <Card>
              <div className="qn-muted">商品</div>
              <strong>{detail.productCount} 个</strong>
            </Card>
            <Card>
              <div className="qn-muted">话术</div>
              <strong>{detail.lineCount} 句</strong>
            </Card>
            <Card>
              <div className="qn-muted">主播</div>
              <strong>{lead || '—'}</strong>
            </Card>
            <Card>
              <div className="qn-muted">单轮时长(估算)</div>
              <strong>约 {loopMinutes(detail.lineCount)} 分钟</strong>
              <div className="qn-muted qn-wz-note">按每句约 {secondsPerLine} 秒估算,实际以主播语速为准</div>
            </Card>
          </div>
          <Card aria-label="开启直播后">
            <h2 className="qn-wz-h2">开启直播后</h2>
            <ul className="qn-wz-after">
              <li>
                <strong>连接直播伴侣</strong>
                <span className="qn-muted">主播声音输出到电脑或手机,开播检查通过后点「开始播报」,再到直播伴侣里点「开始直播」推流</span>
              </li>
              <li>
                <strong>接入评论回复</strong>
                <span className="qn-muted">
                  开播后在中控台点「连接抖音中控台」,在弹出的窗口里登录抖音账号并保持打开;评论读进来以后主播才能口播回复
                </span>
              </li>
            </ul>
          </Card>
          <div className="qn-wz-row qn-wz-done__actions">
            <Link className="qn-btn qn-btn--secondary" to="/rooms">
              稍后开播
            </Link>
            <Link className="qn-btn qn-btn--primary" to={`/rooms/${encodeURIComponent(id)}/start`}>
              <Icon name="play" size={16} /> 开启直播
            </Link>
          </div>
        </>
      )}
    </div>
  );
}
