// The audio setup: the way of streaming, detection of the output devices, the one-click install
// of the virtual audio device, making a device the default output, the test tone and how to
// capture the device on the other side.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorMessage, ServerApi } from '../api';
import { Button, Card, cx, ErrorNote, holdFor, PageFrame, SelectField, useAction, useAlive, useLatestGate } from '../kit';
import type { AudioSetup } from '../types';
import { chooseDevice, devicesOf, installVirtualCable, readMode, runInstall, writeMode, type OutputMode } from './logic';
import { CaptureGuide, PhoneGuide, VirtualDeviceHelp, WiredOutputHelp } from './guides';
import './audio-setup.css';

export const OUTPUT_MODES: { id: OutputMode; title: string; description: string }[] = [
  { id: 'pc', title: '电脑直播（直播伴侣 / OBS）', description: '虚拟声卡 → 直播伴侣 / OBS 采集' },
  { id: 'phone', title: '手机直播（有线）', description: '耳机孔 / Type-C 输出 → 音频线 → 手机麦克风' },
];

export const testToneHoldMs = 1200;

type StepStatus = 'pending' | 'todo' | 'done' | 'blocked';

function WizardStep({ n, title, status, children }: { n: number; title: ReactNode; status: StepStatus; children?: ReactNode }) {
  return (
    <div className={cx('qn-step', `qn-step--${status}`)} data-step={n}>
      <span className="qn-step__badge" aria-label={status === 'done' ? `第 ${n} 步已完成` : `第 ${n} 步`}>
        {status === 'done' ? '✓' : n}
      </span>
      <div className="qn-step__main">
        <div className="qn-step__title">{title}</div>
        <div className="qn-step__body">{children}</div>
      </div>
    </div>
  );
}

export function AudioSetupWizard({ wait = holdFor }: { wait?: (ms: number) => Promise<void> }) {
  const [mode, setModeState] = useState<OutputMode>(() => readMode());
  const [setup, setSetup] = useState<AudioSetup | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [selected, setSelected] = useState('');
  const [saved, setSaved] = useState(false);
  const [installMessage, setInstallMessage] = useState('');
  const alive = useAlive();

  // Read at open, by "重新检测", after a permission and an install; only the answer to the
  // newest read is taken.
  const reads = useLatestGate();
  const detect = useCallback(async () => {
    const ticket = reads.next();
    setLoading(true);
    try {
      const s = await ServerApi.audioSetup();
      if (!reads.isLatest(ticket)) return;
      setSetup(s);
      setError('');
      setLoading(false);
    } catch (err) {
      if (!reads.isLatest(ticket)) return;
      setError(errorMessage(err));
      setLoading(false);
    }
  }, [reads]);
  useEffect(() => {
    void detect();
  }, [detect]);

  const devices = devicesOf(setup, mode);
  const found = devices.length > 0;
  const configured = !!setup && setup.currentDeviceId !== '' && devices.some((d) => d.id === setup.currentDeviceId);
  const nameOf = (id: string) => devices.find((d) => d.id === id)?.name;
  const deviceName = setup ? (setup.currentDeviceId !== '' ? nameOf(setup.currentDeviceId) : nameOf(selected)) : undefined;
  const permission = setup?.micPermission ?? 'unsupported';
  const platform = setup?.platform === 'darwin' ? 'darwin' : 'other';

  const failed = (err: unknown) => setError(errorMessage(err));

  const { busy: requesting, run: requestPermission } = useAction(async () => {
    const answer = await ServerApi.audioPermissionRequest();
    if (!alive()) return;
    setSetup((s) => (s ? { ...s, micPermission: answer.micPermission } : s));
    if (answer.micPermission === 'granted') void detect();
  }, failed);

  const asked = useRef(false);
  useEffect(() => {
    if (permission !== 'notDetermined') {
      asked.current = false;
      return;
    }
    if (!requesting && !asked.current) {
      asked.current = true;
      void requestPermission();
    }
  }, [permission, requesting, requestPermission]);

  useEffect(() => {
    if (setup) setSelected((sel) => chooseDevice(sel, setup, devicesOf(setup, mode)));
  }, [setup, mode]);

  const changeMode = (m: OutputMode) => {
    setModeState(m);
    setSaved(false);
    writeMode(m);
  };

  const { busy: installing, run: install } = useAction(() =>
    runInstall({
      install: installVirtualCable,
      audioSetup: ServerApi.audioSetup,
      wait,
      message: setInstallMessage,
      error: setError,
      found: () => void detect(),
      alive,
    }),
  );

  const { busy: saving, run: makeDefault } = useAction(async () => {
    if (!selected) return;
    const { cloudVoiceClone: _, ...config } = await ServerApi.getConfig();
    await ServerApi.saveConfig({ ...config, defaultDeviceId: selected });
    if (!alive()) return;
    setSaved(true);
    setError('');
    void detect();
  }, failed);

  // One test tone at a time: the button stays busy a while after the answer, as the tone plays.
  const { busy: testing, run: testTone } = useAction(async () => {
    try {
      await ServerApi.audioTest(selected || undefined);
      if (alive()) setError('');
    } catch (err) {
      if (alive()) setError(errorMessage(err));
    }
    await holdFor(testToneHoldMs);
  });

  const pc = mode === 'pc';
  const current = OUTPUT_MODES.find((m) => m.id === mode)!;
  return (
    <div className="qn-wizard__inner">
      <p className="qn-wizard__intro">Tovanne Dari 不推流，只负责把主播的声音播放到一个输出设备；由直播软件把它当作麦克风采集。先选你的直播方式：</p>
      <div className="qn-wizard__modes">
        <div className="qn-seg" role="tablist" aria-label="直播方式">
          {OUTPUT_MODES.map((m) => (
            <button
              key={m.id}
              type="button"
              role="tab"
              aria-selected={m.id === mode}
              className={cx('qn-seg__item', m.id === mode && 'is-selected')}
              onClick={() => changeMode(m.id)}
            >
              {m.title}
            </button>
          ))}
        </div>
        <p className="qn-wizard__desc">{current.description}</p>
      </div>
      {error ? <ErrorNote message={error} /> : null}
      {permission !== 'unsupported' && permission !== 'granted' ? (
        <div className="qn-wizard__panel" role="note">
          <strong>音频设备权限</strong>
          {permission === 'denied' || permission === 'restricted' ? (
            <p className="qn-wizard__danger">macOS 已拒绝 Tovanne Dari 访问音频设备：到「系统设置 → 隐私与安全性 → 麦克风」打开 Tovanne Dari，然后重启 App。</p>
          ) : (
            <>
              <p className="qn-muted">macOS 需要你允许 Tovanne Dari 访问音频设备（只用于输出到虚拟声卡，不录音）。</p>
              <Button size="sm" variant="primary" disabled={requesting} onClick={() => void requestPermission()}>
                {requesting ? '等待系统授权…' : '请求权限'}
              </Button>
            </>
          )}
        </div>
      ) : null}

      <WizardStep n={1} title={pc ? '检测虚拟声卡' : '检测有线输出（耳机孔 / Type-C）'} status={loading ? 'pending' : found ? 'done' : 'todo'}>
        {loading ? (
          <p className="qn-muted">检测中…</p>
        ) : found ? (
          <>
            <p>{pc ? '已检测到虚拟声卡：' : '已检测到有线输出：'}</p>
            <ul className="qn-wizard__list">
              {devices.map((d) => (
                <li key={d.id}>{d.name}</li>
              ))}
            </ul>
          </>
        ) : (
          <>
            <p className="qn-wizard__missing">{pc ? '未检测到虚拟声卡' : '未检测到有线输出'}</p>
            {pc ? (
              <VirtualDeviceHelp platform={platform} installing={installing} installMessage={installMessage} onInstall={() => void install()} />
            ) : (
              <WiredOutputHelp platform={platform} />
            )}
          </>
        )}
        <Button size="sm" disabled={loading} onClick={() => void detect()}>
          重新检测
        </Button>
      </WizardStep>

      <WizardStep
        n={2}
        title={pc ? '把 Tovanne Dari 的声音输出到虚拟声卡' : '把 Tovanne Dari 的声音输出到耳机孔 / Type-C'}
        status={configured ? 'done' : found ? 'todo' : 'blocked'}
      >
        {!found ? (
          <p className="qn-muted">先完成第 1 步。</p>
        ) : (
          <>
            {devices.length > 1 ? (
              <label className="qn-wizard__select">
                <span>{pc ? '选择虚拟声卡' : '选择输出设备'}</span>
                <SelectField
                  ariaLabel={pc ? '选择虚拟声卡' : '选择输出设备'}
                  options={devices.map((d) => ({ value: d.id, label: d.name }))}
                  value={selected}
                  onChange={setSelected}
                />
              </label>
            ) : null}
            <div className="qn-wizard__actions">
              <Button variant="primary" disabled={!selected || saving || configured} onClick={() => void makeDefault()}>
                {configured ? '已设为默认输出' : saving ? '设置中…' : '设为 Tovanne Dari 默认输出设备'}
              </Button>
              <Button
                disabled={testing || !selected}
                title={pc ? '播放一段固定提示音，直播伴侣的音量条应该跳动' : '播放一段固定提示音，手机端应该能收到'}
                onClick={() => void testTone()}
              >
                {testing ? '播放中…' : '播放测试音'}
              </Button>
              {saved && configured ? <span className="qn-wizard__saved">已保存，直播默认走这个设备</span> : null}
            </div>
            <p className="qn-wizard__note">
              {pc ? (
                <>
                  设置后「开播准备」和各处试听都会默认走这块虚拟声卡；本机扬声器听不到声音是正常的
                  {platform === 'darwin'
                    ? '（想自己也听到，可在「音频 MIDI 设置」里建一个包含 BlackHole 和扬声器的多输出设备，然后在 Tovanne Dari 选那个多输出设备）'
                    : ''}
                  。
                </>
              ) : (
                '设置后「开播准备」和各处试听都会默认走这个输出；它上面的其他电脑声音也会进直播，所以系统默认输出保持扬声器，只让 Tovanne Dari 用这个设备；电脑音量先放在 50%–70%，手机端听到破音就调低。'
              )}
            </p>
          </>
        )}
      </WizardStep>

      <WizardStep n={3} title={pc ? '在直播伴侣 / OBS 里采集虚拟声卡' : '把线接到手机，用手机开播'} status={configured ? 'todo' : 'blocked'}>
        {pc ? <CaptureGuide device={deviceName ?? 'BlackHole 2ch'} /> : <PhoneGuide device={deviceName ?? '耳机孔 / Type-C 输出'} />}
      </WizardStep>
    </div>
  );
}

export function AudioSetupPage() {
  return (
    <div data-page="AudioSetupPage">
      <PageFrame title="接入直播" subtitle="把主播声音输出到虚拟声卡或耳机孔,让直播伴侣 / OBS 或手机采集">
        <Card className="qn-wizard">
          <AudioSetupWizard />
        </Card>
      </PageFrame>
    </div>
  );
}
