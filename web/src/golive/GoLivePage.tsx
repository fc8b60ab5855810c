// The go-live page: output and device, the pre-live checks, a test sentence, the voice
// override and the maximum duration, then the start. What it shows comes from ./rules.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router';
import { RoomApi, ServerApi, errorMessage } from '../api';
import { Badge, Button, Card, EmptyNote, ErrorNote, Icon, PageFrame, SelectField, cx, deviceKindSuffix, useAction } from '../kit';
import { liveStore, useLive } from '../live/store';
import { fetchSpeechOptions, untilHeard } from '../tone';
import type { AudioSetup, Device, PreflightCheck, PreflightRequest, PreflightResult, RoomDetail, ScriptRule } from '../types';
import {
  autoStopText,
  canStart as canStartOf,
  checkLabel,
  deviceDefaults,
  displayList,
  failingItems,
  maxHourChoices,
  startBody,
  stopHint,
  testFailureText,
  testSentence,
  warningsToConfirm,
  type CheckItem,
  type Output,
} from './rules';
import './golive.css';

const companionKey = 'qn.start.companionMic';
const voiceKey = (id: string) => `qn.start.voice.${id}`;

function readStored(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? '';
  } catch {
    return '';
  }
}
function writeStored(key: string, value: string) {
  try {
    if (value === '') window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // not kept
  }
}

const levelMarks = {
  ok: { mark: '✓', label: '通过' },
  warn: { mark: '!', label: '需留意' },
  fail: { mark: '✕', label: '未通过' },
} as const;

function NumberedHeading({ n, children, extra }: { n: number; children: React.ReactNode; extra?: React.ReactNode }) {
  return (
    <div className="qn-go__head">
      <span className="qn-go__num" aria-hidden="true">
        {n}
      </span>
      <h2 className="qn-go__title">{children}</h2>
      {extra ? <div className="qn-go__extra">{extra}</div> : null}
    </div>
  );
}

function StepRow({ done, title, hint, action }: { done: boolean; title: React.ReactNode; hint?: string; action?: React.ReactNode }) {
  return (
    <div className="qn-go__step">
      <span className={cx('qn-go__mark', done ? 'is-done' : 'is-todo')} aria-label={done ? '已完成' : '待处理'} role="img">
        {done ? '✓' : '!'}
      </span>
      <div className="qn-go__stepbody">
        <div>{title}</div>
        {hint ? <div className="qn-muted">{hint}</div> : null}
      </div>
      <div>{action ?? (done ? <Badge>已完成</Badge> : null)}</div>
    </div>
  );
}

export function GoLivePage() {
  const { id = '' } = useParams();
  const navigate = useNavigate();
  const current = useLive((s) => s.current);

  const [room, setRoom] = useState<RoomDetail | null>(null);
  const [rules, setRules] = useState<ScriptRule[]>([]);
  const [audio, setAudio] = useState<{ devices: Device[]; setup: AudioSetup | null } | null>(null);
  const [voices, setVoices] = useState<{ id: string; label: string }[] | null>(null);
  const [output, setOutput] = useState<Output>('pc');
  const [pcDeviceId, setPcDeviceId] = useState('');
  const [phoneDeviceId, setPhoneDeviceId] = useState('');
  const [companionConfirmedId, setCompanionConfirmedId] = useState(() => readStored(companionKey));
  const [voiceOverride, setVoiceOverride] = useState('');
  const [maxHours, setMaxHours] = useState('');
  const [defaultsApplied, setDefaultsApplied] = useState(false);
  const [result, setResult] = useState<PreflightResult | null>(null);
  const [preflightError, setPreflightError] = useState('');
  const [checking, setChecking] = useState(false);
  const [pendingWarnings, setPendingWarnings] = useState<PreflightCheck[] | null>(null);
  // The question takes the start button's place and is taller: whole in view as it comes, so
  // that "仍然开播" is not below the fold of a small window.
  const intoView = useCallback((el: HTMLDivElement | null) => el?.scrollIntoView({ block: 'nearest' }), []);
  const [autoStopAt, setAutoStopAt] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [loadError, setLoadError] = useState('');
  const [pageError, setPageError] = useState('');

  const requests = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const anyLive = current?.state === 'running' || current?.state === 'preparing';
  const liveHere = anyLive && current?.roomId === id;
  const liveElsewhere = anyLive && !liveHere;
  const devices = audio?.devices ?? [];
  const virtualDevices = audio?.setup?.virtualDevices ?? [];
  const hosts = useMemo(
    () => (room?.hostIds ?? []).map((h) => rules.find((r) => r.id === h)).filter((r): r is ScriptRule => !!r && r.enabled),
    [room, rules],
  );
  const selectedDeviceId = output === 'pc' ? pcDeviceId : phoneDeviceId;
  const selectedDevice = devices.find((d) => d.id === selectedDeviceId);
  const phoneDeviceNotCapturable = output === 'phone' && !!selectedDevice && selectedDevice.kind !== 'virtual' && selectedDevice.kind !== 'wired';
  const companionConfirmed = pcDeviceId !== '' && pcDeviceId === companionConfirmedId;
  const hours = maxHours === '' ? 0 : Number(maxHours);

  // Loading, again when the id changes; late answers are dropped.
  useEffect(() => {
    void liveStore.getState().refreshCurrent();
    let live = true;
    // Everything that belongs to the last room goes: its records, devices, voices, choices and
    // any pre-live answer still on its way (numbered, it is dropped).
    requests.current++;
    setRoom(null);
    setRules([]);
    setAudio(null);
    setVoices(null);
    setOutput('pc');
    setPcDeviceId('');
    setPhoneDeviceId('');
    setChecking(false);
    setLoadError('');
    setDefaultsApplied(false);
    setResult(null);
    setPreflightError('');
    setPageError('');
    setPendingWarnings(null);
    setVoiceOverride('');
    setMaxHours('');
    setAutoStopAt(0);
    Promise.all([RoomApi.get(id), ServerApi.listRules()]).then(
      ([r, rs]) => {
        if (!live) return;
        setRoom(r);
        setRules(rs ?? []);
      },
      (err) => live && setLoadError(errorMessage(err)),
    );
    Promise.all([ServerApi.audioDevices(), ServerApi.audioSetup()]).then(
      ([d, s]) => live && setAudio({ devices: d ?? [], setup: s ?? null }),
      (err) => {
        if (!live) return;
        setPageError(`读取音频设备失败:${errorMessage(err)}`);
        setAudio({ devices: [], setup: null });
      },
    );
    fetchSpeechOptions().then(
      (o) => live && setVoices((o.voices ?? []).map((v) => ({ id: v.id, label: v.label ?? v.id }))),
      () => live && setVoices([]),
    );
    return () => {
      live = false;
    };
  }, [id]);

  // Defaults, once everything is here.
  useEffect(() => {
    if (defaultsApplied || !room || !audio || !voices) return;
    const d = deviceDefaults(audio.devices, audio.setup, room.lastSession);
    setOutput(d.output);
    setPcDeviceId(d.pcDeviceId);
    setPhoneDeviceId(d.phoneDeviceId);
    const stored = readStored(voiceKey(room.id));
    if (stored !== '' && voices.some((v) => v.id === stored)) setVoiceOverride(stored);
    setDefaultsApplied(true);
  }, [defaultsApplied, room, audio, voices]);

  const preflight = useCallback(
    async (play: boolean): Promise<PreflightResult | undefined> => {
      const n = ++requests.current;
      setChecking(true);
      const body: PreflightRequest = { output, deviceId: selectedDeviceId, ...(voiceOverride !== '' ? { voice: voiceOverride } : {}) };
      try {
        const answer = await RoomApi.preflight(id, body, { play });
        if (!alive.current || n !== requests.current) return undefined;
        setResult(answer);
        setPreflightError('');
        return answer;
      } catch (err) {
        if (!alive.current || n !== requests.current) return undefined;
        setResult(null);
        setPreflightError(errorMessage(err));
        return undefined;
      } finally {
        if (alive.current && n === requests.current) setChecking(false);
      }
    },
    [id, output, selectedDeviceId, voiceOverride],
  );

  // The automatic check: after the defaults, on every change of the request, when no room is live.
  // (In the render where the route's id has just changed everything still is the last room's:
  // no check goes out until this room's own record and defaults are here.)
  const roomHere = room?.id === id;
  useEffect(() => {
    if (!defaultsApplied || anyLive || !roomHere) return;
    setPendingWarnings(null);
    void preflight(false);
  }, [defaultsApplied, anyLive, roomHere, preflight]);

  // The armed auto-stop of this room's broadcast.
  useEffect(() => {
    if (!liveHere) return;
    let live = true;
    RoomApi.autoStop().then(
      (p) => live && setAutoStopAt(p && p.roomId === id ? p.stopAt : 0),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [liveHere, id]);

  useEffect(() => {
    if (hours <= 0 && !liveHere) return;
    setNow(Date.now());
    const t = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(t);
  }, [hours, liveHere]);

  const list = useMemo(
    () => displayList({ roomId: id, result, preflightError, output, selectedDeviceId, companionConfirmed }),
    [id, result, preflightError, output, selectedDeviceId, companionConfirmed],
  );
  // A start runs once at a time, from the click (or the confirmation of its warnings) until its
  // answer; one that went through leaves for the console, and the control stays busy until then.
  const { busy: starting, run: start, release: releaseStart } = useAction(
    async (confirmed: boolean) => {
      setPageError('');
      if (!confirmed) {
        const answer = await preflight(false);
        if (!alive.current || !answer || answer.checks.some((c) => c.level === 'fail')) return false;
        const warnings = warningsToConfirm(answer.checks, output, companionConfirmed);
        if (warnings.length > 0) {
          setPendingWarnings(warnings);
          return false;
        }
      }
      setPendingWarnings(null);
      await RoomApi.start(id, startBody(output, selectedDeviceId, voiceOverride, hours));
      writeStored(voiceKey(id), voiceOverride);
      await liveStore.getState().refreshCurrent();
      if (alive.current) navigate(`/rooms/${encodeURIComponent(id)}/live`);
      return true;
    },
    (err) => setPageError(errorMessage(err)),
    { leaves: (started) => started },
  );
  // The same page shown for another room: the last room's start holds nothing here.
  useEffect(() => releaseStart(), [id, releaseStart]);

  const failing = failingItems(list);
  const canStart = canStartOf({ roomLoaded: !!room, defaultsApplied, anyLive, starting, checking, list });

  // One test sentence at a time, from the click until it has been heard.
  const { busy: testPlaying, run: playTest } = useAction(async () => {
    setPageError('');
    const answer = await preflight(true);
    if (!alive.current || !answer) return;
    if (answer.played) await untilHeard(answer.durationMs, testSentence);
    else setPageError(testFailureText(answer.checks));
  });

  if (loadError)
    return (
      <div data-page="GoLivePage">
        <ErrorNote message={loadError} />
      </div>
    );
  if (!room)
    return (
      <div data-page="GoLivePage">
        <Card>
          <EmptyNote>加载中…</EmptyNote>
        </Card>
      </div>
    );

  const testButton = (
    <Button size="sm" disabled={testPlaying || checking || anyLive || selectedDeviceId === ''} onClick={() => void playTest()}>
      {testPlaying ? '试播中…' : '用主播音色试播一句'}
    </Button>
  );
  const virtualNames = virtualDevices.map((d) => d.name).join(' / ');
  const commentsOk = result?.checks.some((c) => c.code === 'comments' && c.level === 'ok') ?? false;

  let checkBody: React.ReactNode;
  if (liveHere) checkBody = <EmptyNote>本直播间正在直播</EmptyNote>;
  else if (list.length === 0)
    checkBody = (
      <EmptyNote>
        {liveElsewhere
          ? '已有直播间在直播,关闭它之后再检查'
          : checking || !defaultsApplied
            ? '正在检查…'
            : '还没有检查结果,点「重新检查」'}
      </EmptyNote>
    );
  else
    checkBody = (
      <ul className="qn-go__checks" aria-busy={checking} style={{ opacity: checking ? 0.6 : 1 }} aria-label="开播检查结果">
        {list.map((c, i) => (
          <CheckRow key={`${c.code}-${i}`} item={c} />
        ))}
      </ul>
    );

  return (
    <div data-page="GoLivePage">
      <PageFrame
        title="开播准备"
        subtitle={
          <>
            <b className="qn-go__roomname">{room.name}</b> · 主播声音接进直播伴侣,开播检查全部通过后再开始播报
          </>
        }
        actions={<Link to="/rooms">返回直播间</Link>}
      >
        {pageError ? <ErrorNote message={pageError} /> : null}
        <div className="qn-go">
          <div className="qn-go__left">
            <Card>
              <NumberedHeading n={1}>连接直播伴侣 · 主播声音输出到</NumberedHeading>
              <div className="qn-go__outputs" role="radiogroup" aria-label="输出方式">
                {(
                  [
                    ['pc', '电脑', '电脑版直播伴侣开播,通过虚拟声卡采集'],
                    ['phone', '手机', '手机抖音 / 直播伴侣开播,声音从电脑接入手机'],
                  ] as const
                ).map(([value, title, text]) => (
                  <button
                    key={value}
                    type="button"
                    role="radio"
                    aria-checked={output === value}
                    className={cx('qn-go__output', output === value && 'is-selected')}
                    onClick={() => setOutput(value)}
                  >
                    <b>{title}</b>
                    <span className="qn-muted">{text}</span>
                  </button>
                ))}
              </div>
              {output === 'pc' ? (
                <>
                  <div className="qn-go__chain">
                    <Badge tone="accent">Tovanne Dari 主播声音</Badge>→<Badge>{selectedDevice?.name ?? '虚拟声卡'}</Badge>→
                    <Badge>直播伴侣 · 麦克风</Badge>→<Badge>抖音直播间</Badge>
                  </div>
                  <StepRow
                    done={virtualDevices.length > 0}
                    title={virtualDevices.length > 0 ? `已安装虚拟声卡 ${virtualNames}` : '还没有安装虚拟声卡'}
                    action={virtualDevices.length > 0 ? undefined : <Link to="/rooms/setup">去安装</Link>}
                  />
                  <StepRow
                    done={selectedDevice?.kind === 'virtual'}
                    title="Tovanne Dari 声音输出到虚拟声卡"
                    action={
                      virtualDevices.length > 0 ? (
                        <div className="qn-go__row">
                          {virtualDevices.length > 1 ? (
                            <SelectField
                              ariaLabel="输出设备"
                              value={pcDeviceId}
                              options={virtualDevices.map((d) => ({ value: d.id, label: d.name + deviceKindSuffix(d.kind) }))}
                              onChange={setPcDeviceId}
                            />
                          ) : null}
                          {testButton}
                        </div>
                      ) : (
                        <Link to="/rooms/setup">去接入</Link>
                      )
                    }
                  />
                  <StepRow
                    done={companionConfirmed}
                    title="在直播伴侣里把麦克风选成虚拟声卡"
                    hint="直播设置 → 音频 → 麦克风;试播一句时音量条会跳动"
                    action={
                      !companionConfirmed && pcDeviceId !== '' ? (
                        <Button
                          size="sm"
                          onClick={() => {
                            writeStored(companionKey, pcDeviceId);
                            setCompanionConfirmedId(pcDeviceId);
                          }}
                        >
                          我已设置好
                        </Button>
                      ) : undefined
                    }
                  />
                </>
              ) : (
                <>
                  <div className="qn-go__infos">
                    <div className="qn-go__info">
                      <b>外置声卡 / 音频线接入(推荐)</b>
                      <div className="qn-muted">电脑耳机口或 USB 声卡 → 手机转接线;手机开播时选择外接麦克风,音质最好</div>
                    </div>
                    <div className="qn-go__info">
                      <b>就近收音</b>
                      <div className="qn-muted">电脑外放,手机靠近收音;零成本,但会带入环境噪音</div>
                    </div>
                  </div>
                  <div className="qn-go__row">
                    <SelectField
                      ariaLabel="输出设备"
                      value={phoneDeviceId}
                      options={devices.map((d) => ({
                        value: d.id,
                        label: d.name + (d.default ? '(系统默认)' : '') + deviceKindSuffix(d.kind),
                      }))}
                      onChange={setPhoneDeviceId}
                    />
                    {testButton}
                  </div>
                  {phoneDeviceNotCapturable ? (
                    <div className="qn-go__note">
                      「{selectedDevice?.name}」不是虚拟声卡也不是耳机孔 / Type-C 有线输出,主播声音只会从电脑扬声器播出,手机靠近收音。要有线接入手机,先插好音频线再选带「有线 · 手机采集」标注的设备。
                      <Link to="/rooms/setup">接入向导 →</Link>
                    </div>
                  ) : null}
                </>
              )}
            </Card>
            <Card>
              <NumberedHeading
                n={2}
                extra={
                  <Button size="sm" disabled={checking || anyLive || !defaultsApplied} onClick={() => void preflight(false)}>
                    {checking ? '检查中…' : '重新检查'}
                  </Button>
                }
              >
                开播检查
              </NumberedHeading>
              <p className="qn-muted">账号、积分、话术、输出设备逐项核对,并用主播的音色真实合成一句话。有未通过的项不能开播。</p>
              {checkBody}
            </Card>
            <Card>
              <NumberedHeading n={3}>评论回复</NumberedHeading>
              <p data-testid="comments-how">
                {commentsOk
                  ? '抖音中控台已连接:评论会读进来,开始播报后主播就能口播回复。请保持中控台窗口开着。'
                  : '开始播报后进入中控台,点「连接抖音中控台」,在弹出的窗口里登录抖音账号并保持窗口开着。评论读进来以后,主播才能口播回复;不登录不影响播报,只是没有评论互动。'}
              </p>
            </Card>
          </div>
          <section className="qn-card qn-go__start" aria-label="开播">
            <h2 className="qn-go__title">{room.name}</h2>
            <dl className="qn-go__facts">
              <dt>主播</dt>
              <dd>{hosts.length > 0 ? hosts.map((h) => h.name).join('、') : '—'}</dd>
              <dt>商品</dt>
              <dd>{`${room.productCount} 个 · ${room.lineCount} 句话术`}</dd>
              <dt>输出</dt>
              <dd>{`${output === 'phone' ? '手机' : '电脑'} · ${selectedDevice?.name ?? '未选择设备'}`}</dd>
              <dt>评论</dt>
              <dd>{commentsOk ? '抖音中控台已连接' : '开播后在中控台登录抖音接入'}</dd>
            </dl>
            <div className="qn-go__field">
              <div className="qn-field__label">本场音色覆盖</div>
              <SelectField
                ariaLabel="本场音色覆盖"
                value={voiceOverride === '' ? '\u0000' : voiceOverride}
                options={[{ value: '\u0000', label: '跟随各主播设置' }, ...(voices ?? []).map((v) => ({ value: v.id, label: v.label }))]}
                onChange={(v) => setVoiceOverride(v === '\u0000' ? '' : v)}
              />
              <div className="qn-muted">选了音色则本场所有主播都用它;语气仍按各主播设置。</div>
            </div>
            <div className="qn-go__field">
              <div className="qn-field__label">最长直播时长</div>
              {liveHere ? (
                <div>{autoStopText(autoStopAt, now)}</div>
              ) : (
                <>
                  <SelectField
                    ariaLabel="最长直播时长"
                    disabled={anyLive}
                    value={maxHours === '' ? '\u0000' : maxHours}
                    options={[{ value: '\u0000', label: '不限时' }, ...maxHourChoices.map((n) => ({ value: n, label: `${n} 小时` }))]}
                    onChange={(v) => setMaxHours(v === '\u0000' ? '' : v)}
                  />
                  <div className="qn-muted" data-testid="stop-hint">
                    {stopHint(hours, now)}
                  </div>
                </>
              )}
            </div>
            {liveElsewhere ? (
              <p>
                另一个直播间正在直播,先在 <Link to={`/rooms/${encodeURIComponent(current?.roomId ?? '')}/live`}>中控台</Link> 关闭它再开播。
              </p>
            ) : null}
            {!anyLive && failing.length > 0 ? (
              <div className="qn-go__blocked" aria-label="不能开播的原因">
                <b className="qn-go__danger">还不能开播</b>
                {failing.map((c, i) => (
                  <div key={i}>
                    {c.message}
                    {c.link ? (
                      <>
                        {' '}
                        <Link to={c.link.to}>{`${c.link.text} →`}</Link>
                      </>
                    ) : null}
                  </div>
                ))}
              </div>
            ) : null}
            {liveHere ? (
              <Link className="qn-btn qn-btn--primary" to={`/rooms/${encodeURIComponent(id)}/live`}>
                进入中控台
              </Link>
            ) : pendingWarnings ? (
              <div className="qn-go__confirm qn-confirm" role="alertdialog" aria-label="确认开播" ref={intoView}>
                <b>{`还有 ${pendingWarnings.length} 项提醒,仍然开播吗?`}</b>
                {pendingWarnings.map((w, i) => (
                  <div key={i}>{`· ${w.message}`}</div>
                ))}
                <div className="qn-go__row">
                  <Button size="sm" variant="primary" disabled={starting} onClick={() => void start(true)}>
                    仍然开播
                  </Button>
                  <Button size="sm" onClick={() => setPendingWarnings(null)}>
                    取消
                  </Button>
                </div>
              </div>
            ) : (
              <Button variant="primary" disabled={!canStart} onClick={() => void start(false)}>
                <Icon name="play" /> {starting ? (checking ? '正在检查…' : '正在开播…') : '开始播报'}
              </Button>
            )}
            <div className="qn-go__order" aria-label="开播顺序">
              <div>① 点「开始播报」,主播开始说话</div>
              <div>② 回到直播伴侣点「开始直播」</div>
              <div>{commentsOk ? '③ 在中控台看进度、插话、切商品' : '③ 在中控台连接抖音中控台、看进度、插话、切商品'}</div>
            </div>
          </section>
        </div>
      </PageFrame>
    </div>
  );
}

function CheckRow({ item }: { item: CheckItem }) {
  const m = levelMarks[item.level];
  return (
    <li className={cx('qn-go__check', `is-${item.level}`)} data-code={item.code} data-level={item.level}>
      <span className="qn-go__level" role="img" aria-label={m.label}>
        {m.mark}
      </span>
      <div className="qn-go__checkbody">
        <div className="qn-go__caption">{checkLabel(item.code)}</div>
        <div className="qn-go__message">{item.message}</div>
      </div>
      {item.link ? <Link to={item.link.to}>{item.link.text}</Link> : null}
    </li>
  );
}
