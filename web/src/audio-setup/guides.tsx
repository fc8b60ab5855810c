// The help and capture guides of the audio setup.
import { Button } from '../kit';

export function VirtualDeviceHelp({
  platform,
  installing,
  installMessage,
  onInstall,
}: {
  platform: 'darwin' | 'other';
  installing: boolean;
  installMessage: string;
  onInstall: () => void;
}) {
  if (platform === 'other') return <p>安装一块虚拟声卡（系统里的虚拟音频输出设备），然后点「重新检测」。</p>;
  return (
    <ol className="qn-wizard__steps">
      <li>
        <div className="qn-wizard__install">
          <Button variant="primary" disabled={installing} onClick={onInstall}>
            {installing ? '等待安装程序完成…' : '一键安装 BlackHole 虚拟声卡'}
          </Button>
          <span className="qn-wizard__small">Tovanne Dari 内置了官方签名的 BlackHole 2ch 安装包（约 100 KB，开源 GPL-3.0）。</span>
        </div>
        {installMessage ? (
          <p className="qn-muted" role="status">
            {installMessage}
          </p>
        ) : null}
        <p className="qn-wizard__small">
          或手动：终端执行 <code className="qn-code">brew install blackhole-2ch</code>
        </p>
      </li>
      <li>可选：打开「音频 MIDI 设置」→ 左下角「+」→「创建多输出设备」，勾选 BlackHole 2ch 和你的扬声器，这样直播时自己也能听到。</li>
      <li>回到这里点「重新检测」。</li>
    </ol>
  );
}

export function WiredOutputHelp({ platform }: { platform: 'darwin' | 'other' }) {
  return (
    <ol className="qn-wizard__steps">
      <li>
        <strong>电脑有耳机孔</strong>：把音频线插进电脑的耳机孔；插上线后才会出现设备，名字是
        {platform === 'darwin' ? '「External Headphones / 外置耳机」' : '耳机设备'}。
      </li>
      <li>
        <strong>电脑只有 Type-C</strong>：需要一个自带解码芯片（DAC）的 Type-C 转 3.5mm 转接头，插上后显示为「USB-C … Adapter / USB Audio」。
      </li>
      <li>蓝牙耳机和显示器的 HDMI 声音都不行。</li>
      <li>插好后点「重新检测」。</li>
    </ol>
  );
}

export function CaptureGuide({ device }: { device: string }) {
  return (
    <div className="qn-wizard__guide">
      <h3 className="qn-wizard__h">抖音直播伴侣（Mac）</h3>
      <ol className="qn-wizard__steps">
        <li>在直播伴侣的直播设置 → 音频里，把麦克风选为「{device}」。</li>
        <li>如果提示麦克风未授权，按提示允许直播伴侣访问麦克风。</li>
        <li>只有想自己听到主播声音时才打开音频监听。</li>
        <li>只保留这个虚拟麦克风，不要再采集系统声音，否则观众会听到两遍。</li>
        <li>在「音频 MIDI 设置」里把 {device} 设为 48000 Hz，和直播伴侣一致。</li>
        <li>点上面的「播放测试音」，看直播伴侣的音量条是否跳动。</li>
      </ol>
      <p className="qn-wizard__small">OBS：来源 →「+」→「音频输入采集」→ 设备选「{device}」；设置 → 音频 → 采样率 48kHz。</p>
    </div>
  );
}

export function PhoneGuide({ device }: { device: string }) {
  return (
    <div className="qn-wizard__guide">
      <h3 className="qn-wizard__h">需要的线材</h3>
      <ul className="qn-wizard__list">
        <li>3.5mm 公对公四节（TRRS）音频线：手机那头必须是四节，否则手机会把它当成只有耳机。</li>
        <li>手机没有耳机孔：用带麦克风功能（带 DAC）的 Type-C 转 3.5mm 转接头，电脑那头插进 {device}。</li>
        <li>或者用 Type-C 的手机直播声卡：电脑耳机孔接到声卡的伴奏 / 线路输入。</li>
      </ul>
      <h3 className="qn-wizard__h">手机端步骤</h3>
      <ol className="qn-wizard__steps">
        <li>接好后手机上会出现耳机图标。</li>
        <li>用手机录音机录几秒，同时点「播放测试音」，确认能录到声音。</li>
        <li>在抖音里开播，关闭降噪和人声增强。</li>
        <li>手机自己的麦克风被替换，现场的声音不会进直播；有人要说话时拔掉线，或用直播声卡混音。</li>
        <li>Tovanne Dari 输出到 {device}，电脑音量 50%–70%，破音就调低，太小声就调高手机的麦克风音量。</li>
      </ol>
    </div>
  );
}
