// The go-live page: output and device, the pre-live checks, a test sentence, the voice
// override and the maximum duration, then the start. Its state and requests are ./useGoLive's;
// what it shows comes from ./fold and ./rules.
import { Link } from 'react-router';
import { Badge, Button, Card, EmptyNote, ErrorNote, Icon, PageFrame, SelectField, cx, deviceKindSuffix } from '../kit';
import { autoStopText, checkLabel, maxHourChoices, stopHint, type CheckItem } from './rules';
import { useGoLive, type GoLive } from './useGoLive';
import './golive.css';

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

// One room's page; the route makes it anew for each room.
export function GoLivePage({ id }: { id: string }) {
  const g = useGoLive(id);
  const { room, loadError, pageError } = g.fields;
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
            <OutputCard g={g} />
            <ChecksCard g={g} />
            <Card>
              <NumberedHeading n={3}>评论回复</NumberedHeading>
              <p data-testid="comments-how">
                {g.view.commentsOk
                  ? '抖音中控台已连接:评论会读进来,开始播报后主播就能口播回复。请保持中控台窗口开着。'
                  : '开始播报后进入中控台,点「连接抖音中控台」,在弹出的窗口里登录抖音账号并保持窗口开着。评论读进来以后,主播才能口播回复;不登录不影响播报,只是没有评论互动。'}
              </p>
            </Card>
          </div>
          <StartPanel id={id} g={g} />
        </div>
      </PageFrame>
    </div>
  );
}

// 1: where the host's voice goes, the devices and the test sentence.
function OutputCard({ g }: { g: GoLive }) {
  const { output, pcDeviceId, phoneDeviceId, checking } = g.fields;
  const { anyLive, devices, virtualDevices, virtualNames, selectedDeviceId, selectedDevice, phoneDeviceNotCapturable, companionConfirmed } = g.view;
  const testButton = (
    <Button size="sm" disabled={g.testPlaying || checking || anyLive || selectedDeviceId === ''} onClick={g.playTest}>
      {g.testPlaying ? '试播中…' : '用主播音色试播一句'}
    </Button>
  );
  return (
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
            onClick={() => g.setOutput(value)}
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
                      onChange={g.setPcDevice}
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
                <Button size="sm" onClick={g.confirmCompanion}>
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
              onChange={g.setPhoneDevice}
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
  );
}

// 2: the pre-live checks.
function ChecksCard({ g }: { g: GoLive }) {
  const { checking, defaultsApplied } = g.fields;
  const { anyLive, liveHere, liveElsewhere, list } = g.view;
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
    <Card>
      <NumberedHeading
        n={2}
        extra={
          <Button size="sm" disabled={checking || anyLive || !defaultsApplied} onClick={g.recheck}>
            {checking ? '检查中…' : '重新检查'}
          </Button>
        }
      >
        开播检查
      </NumberedHeading>
      <p className="qn-muted">账号、积分、话术、输出设备逐项核对,并用主播的音色真实合成一句话。有未通过的项不能开播。</p>
      {checkBody}
    </Card>
  );
}

// The question takes the start button's place and is taller: whole in view as it comes, so that
// "仍然开播" is not below the fold of a small window.
const intoView = (el: HTMLDivElement | null) => el?.scrollIntoView({ block: 'nearest' });

// The room, what it will start with, the voice and the maximum duration, and the start.
function StartPanel({ id, g }: { id: string; g: GoLive }) {
  const { room, output, voices, voiceOverride, maxHours, autoStopAt, now, pendingWarnings, checking } = g.fields;
  const { anyLive, liveHere, liveElsewhere, hosts, selectedDevice, hours, failing, commentsOk } = g.view;
  if (!room) return null;
  return (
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
          onChange={(v) => g.setVoice(v === '\u0000' ? '' : v)}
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
              onChange={(v) => g.setMaxHours(v === '\u0000' ? '' : v)}
            />
            <div className="qn-muted" data-testid="stop-hint">
              {stopHint(hours, now)}
            </div>
          </>
        )}
      </div>
      {liveElsewhere ? (
        <p>
          另一个直播间正在直播,先在 <Link to={`/rooms/${encodeURIComponent(g.current?.roomId ?? '')}/live`}>中控台</Link> 关闭它再开播。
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
            <Button size="sm" variant="primary" disabled={g.starting} onClick={() => g.start(true)}>
              仍然开播
            </Button>
            <Button size="sm" onClick={g.cancelWarnings}>
              取消
            </Button>
          </div>
        </div>
      ) : (
        <Button variant="primary" disabled={!g.canStart} onClick={() => g.start(false)}>
          <Icon name="play" /> {g.starting ? (checking ? '正在检查…' : '正在开播…') : '开始播报'}
        </Button>
      )}
      <div className="qn-go__order" aria-label="开播顺序">
        <div>① 点「开始播报」,主播开始说话</div>
        <div>② 回到直播伴侣点「开始直播」</div>
        <div>{commentsOk ? '③ 在中控台看进度、插话、切商品' : '③ 在中控台连接抖音中控台、看进度、插话、切商品'}</div>
      </div>
    </section>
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
