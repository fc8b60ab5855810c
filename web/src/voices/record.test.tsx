// @vitest-environment jsdom
// Recording: the microphone opened with echo cancellation and noise suppression, a recording
// left running stopped by the first tick at or after 19.5 s, its tracks stopped, and the
// messages for a microphone that cannot be opened and a sample the engine cannot decode.
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderThemed } from '../testing/render';
import { VoiceCloneForm } from './VoiceCloneForm';

class FakeRecorder {
  static last: FakeRecorder | null = null;
  state: 'inactive' | 'recording' = 'inactive';
  mimeType = 'audio/webm;codecs=opus';
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  stoppedAt = -1;
  constructor() {
    FakeRecorder.last = this;
  }
  start() {
    this.state = 'recording';
  }
  stop() {
    this.stoppedAt = Date.now();
    this.state = 'inactive';
    this.ondataavailable?.({ data: new Blob(['x'], { type: this.mimeType }) });
    this.onstop?.();
  }
}

let track: { stop: ReturnType<typeof vi.fn> };
let getUserMedia: ReturnType<typeof vi.fn>;
beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  track = { stop: vi.fn() };
  getUserMedia = vi.fn(async () => ({ getTracks: () => [track] }));
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
  vi.stubGlobal('MediaRecorder', FakeRecorder);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('recording a sample', () => {
  it('stops by itself at the first tick at or after 19.5 s and reports a sample it cannot decode', async () => {
    const onError = vi.fn();
    renderThemed(<VoiceCloneForm disabled={false} onCreated={() => {}} onError={onError} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '开始录音' }));
    });
    expect(getUserMedia).toHaveBeenCalledWith({ audio: { echoCancellation: true, noiseSuppression: true } });
    await act(async () => {
      vi.advanceTimersByTime(5000);
    });
    expect(screen.getByRole('button', { name: /停止录音（5 秒）/ })).toBeTruthy();
    expect(screen.getByText('至少再录 5 秒')).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(14_400);
    });
    expect(FakeRecorder.last?.state).toBe('recording');
    await act(async () => {
      vi.advanceTimersByTime(200);
    });
    expect(FakeRecorder.last?.stoppedAt).toBe(1_000_000 + 19_600);
    expect(track.stop).toHaveBeenCalled();
    expect(screen.getByTestId('sample-line').textContent).toContain('录音：刚才的录音');
    // jsdom has no audio engine.
    expect(onError).toHaveBeenLastCalledWith('这段音频无法解析，请换一个文件（支持 wav / mp3 / m4a）或重新录制。 当前环境不支持音频解码');
  });

  it('says so when the microphone cannot be opened', async () => {
    getUserMedia.mockRejectedValueOnce(new DOMException('Requested device not found', 'NotFoundError'));
    const onError = vi.fn();
    renderThemed(<VoiceCloneForm disabled={false} onCreated={() => {}} onError={onError} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '开始录音' }));
    });
    expect(onError).toHaveBeenCalledWith('无法打开麦克风：没有找到麦克风。可以改用「上传音频文件」。');
    expect(screen.getByRole('button', { name: '开始录音' })).toBeTruthy();
  });

  it('opens one microphone however often it is clicked, and closes it when the page goes', async () => {
    let opened!: (stream: unknown) => void;
    getUserMedia.mockImplementationOnce(() => new Promise((r) => (opened = r)));
    const view = renderThemed(<VoiceCloneForm disabled={false} onCreated={() => {}} onError={() => {}} />);
    const start = screen.getByRole('button', { name: '开始录音' });
    // Two clicks in the same moment, before the page has drawn the button disabled: only the
    // start's own guard keeps the second from asking for a second microphone.
    act(() => {
      start.click();
      start.click();
    });
    expect(getUserMedia).toHaveBeenCalledTimes(1);
    // The page goes while the microphone is being opened: it is closed as soon as it opens.
    view.unmount();
    await act(async () => opened({ getTracks: () => [track] }));
    expect(track.stop).toHaveBeenCalledTimes(1);

    const again = { stop: vi.fn() };
    getUserMedia.mockResolvedValueOnce({ getTracks: () => [again] });
    const second = renderThemed(<VoiceCloneForm disabled={false} onCreated={() => {}} onError={() => {}} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '开始录音' }));
    });
    expect(FakeRecorder.last?.state).toBe('recording');
    second.unmount();
    expect(again.stop).toHaveBeenCalled();
  });

  it('refuses a file far larger than any sample before decoding it', async () => {
    const onError = vi.fn();
    renderThemed(<VoiceCloneForm disabled={false} onCreated={() => {}} onError={onError} />);
    const file = new File(['x'], '一小时.mp3', { type: 'audio/mpeg' });
    Object.defineProperty(file, 'size', { value: 55 * 1024 * 1024 });
    await act(async () => {
      fireEvent.change(screen.getByLabelText('上传音频文件', { selector: 'input' }), { target: { files: [file] } });
    });
    expect(onError).toHaveBeenLastCalledWith('这段音频太大了(55 MB),声音样本只要 10～20 秒,请截取一段再上传,或重新录制。');
    expect(screen.getByTestId('sample-line').textContent).not.toContain('处理中');
  });
});
