// The form that turns a recorded, uploaded or stored sample into a cloned voice.
import { useEffect, useRef, useState } from 'react';
import { CloudApi, errorMessage, ServerApi } from '../api';
import { MaterialPicker } from '../drive';
import { Button, Card, Field, FieldGroup, TextAreaField, TextField, palette, useAction, useAlive } from '../kit';
import type { ClonedVoice } from '../types';
import { microphoneReason } from './microphone';
import { SampleRefused, bytesToBase64, decodeSample, maxSeconds, minSeconds, oneDecimal, oversizeMessage, recordStopSeconds, sampleFileName, type DecodedSample } from './sample';

export const ReadingScript =
  '大家好，欢迎来到我的直播间。今天给大家带来的这款产品，我自己已经用了一个多月，真的很喜欢。它的颜色很正，手感也特别舒服，关键是价格还非常实在。喜欢的朋友可以点一下小黄车，有问题随时在评论区问我。';
export const acceptAudio = 'audio/*,.wav,.mp3,.m4a,.aac,.ogg,.webm';
const tickMs = 200;

type SourceKind = 'record' | 'upload' | 'cloud';
interface Sample {
  kind: SourceKind;
  blob: Blob;
  label: string;
}
const sourceWord: Record<SourceKind, string> = { record: '录音', upload: '文件', cloud: '素材空间' };

export interface VoiceCloneFormProps {
  onCreated: (voice: ClonedVoice) => void;
  onError: (message: string) => void;
  disabled: boolean;
  // What the form says while disabled (by default, that the key is missing).
  disabledHint?: string;
}

function releaseStream(stream: MediaStream) {
  stream.getTracks().forEach((t) => t.stop());
}

export function VoiceCloneForm({ onCreated, onError, disabled, disabledHint = '填好上面的百炼密钥后才能克隆。' }: VoiceCloneFormProps) {
  const [name, setName] = useState('');
  const [note, setNote] = useState('');
  const [sample, setSample] = useState<Sample | null>(null);
  const [decoded, setDecoded] = useState<DecodedSample | null>(null);
  const [decoding, setDecoding] = useState(false);
  const [success, setSuccess] = useState('');
  const [keep, setKeep] = useState(true);
  const [recording, setRecording] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [picking, setPicking] = useState(false);
  const [url, setUrl] = useState('');
  const chooser = useRef<HTMLInputElement>(null);
  // At most one microphone: the recorder while it runs, and the start's action while the
  // microphone is being asked for (a second start meanwhile does nothing).
  const recorder = useRef<{ rec: MediaRecorder; timer: ReturnType<typeof setInterval>; stream: MediaStream } | null>(null);
  const alive = useAlive();
  const taken = useRef(0);

  useEffect(() => {
    return () => {
      const r = recorder.current;
      if (r) {
        clearInterval(r.timer);
        if (r.rec.state !== 'inactive') r.rec.stop();
        releaseStream(r.stream);
      }
    };
  }, []);

  useEffect(() => {
    if (!sample) return;
    const u = URL.createObjectURL(sample.blob);
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [sample]);

  const take = async (s: Sample) => {
    const mine = ++taken.current;
    setSample(s);
    setDecoded(null);
    setSuccess('');
    // A source far larger than any usable sample is never read into the page.
    const oversize = oversizeMessage(s.blob.size);
    if (oversize) {
      setDecoding(false);
      onError(oversize);
      return;
    }
    setDecoding(true);
    try {
      const d = await decodeSample(s.blob);
      if (!alive() || mine !== taken.current) return;
      setDecoded(d);
      onError('');
    } catch (err) {
      if (!alive() || mine !== taken.current) return;
      setDecoded(null);
      onError(err instanceof SampleRefused ? err.message : `这段音频无法解析，请换一个文件（支持 wav / mp3 / m4a）或重新录制。 ${errorMessage(err)}`);
    } finally {
      if (alive() && mine === taken.current) setDecoding(false);
    }
  };

  const stopRecording = () => {
    const r = recorder.current;
    if (!r) return;
    clearInterval(r.timer);
    if (r.rec.state !== 'inactive') return r.rec.stop();
    recorder.current = null;
    releaseStream(r.stream);
  };

  const { busy: starting, run: startRecording } = useAction(async () => {
    if (recorder.current) return;
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } });
    } catch (err) {
      console.warn(`[voices] the microphone cannot be opened: ${errorMessage(err)}`);
      if (alive()) onError(`无法打开麦克风：${microphoneReason(err)}。可以改用「上传音频文件」。`);
      return;
    }
    // The page went while the microphone was being opened: it is closed at once.
    if (!alive()) return releaseStream(stream);
    let rec: MediaRecorder;
    try {
      rec = new MediaRecorder(stream);
    } catch (err) {
      releaseStream(stream);
      onError(`无法录音：${errorMessage(err)}。可以改用「上传音频文件」。`);
      return;
    }
    const chunks: Blob[] = [];
    rec.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) chunks.push(e.data);
    };
    const end = () => {
      const r = recorder.current;
      if (r?.rec === rec) {
        clearInterval(r.timer);
        recorder.current = null;
      }
      releaseStream(stream);
    };
    rec.onerror = () => {
      end();
      if (rec.state !== 'inactive') rec.stop();
      if (alive()) {
        setRecording(false);
        onError('录音出错,麦克风已关闭。可以重新录制,或改用「上传音频文件」。');
      }
    };
    rec.onstop = () => {
      end();
      if (!alive()) return;
      setRecording(false);
      void take({ kind: 'record', blob: new Blob(chunks, { type: rec.mimeType || 'audio/webm' }), label: '刚才的录音' });
    };
    const started = Date.now();
    const timer = setInterval(() => {
      const s = (Date.now() - started) / 1000;
      setElapsed(s);
      if (s >= recordStopSeconds) stopRecording();
    }, tickMs);
    recorder.current = { rec, timer, stream };
    try {
      rec.start();
    } catch (err) {
      end();
      onError(`无法录音：${errorMessage(err)}。可以改用「上传音频文件」。`);
      return;
    }
    setRecording(true);
    setElapsed(0);
    onError('');
  });

  const pickFromDrive = async (id: string, label: string) => {
    setPicking(false);
    try {
      const blob = await CloudApi.blob(id);
      if (alive()) void take({ kind: 'cloud', blob, label });
    } catch (err) {
      onError(`读取素材空间文件失败:${errorMessage(err)}`);
    }
  };

  const tooShort = decoded !== null && decoded.seconds < minSeconds;
  const tooLong = decoded !== null && decoded.seconds > maxSeconds;
  const { busy: cloning, run: clone } = useAction(async () => {
    if (!decoded || !sample) return;
    let file: File | null = null;
    let text = '';
    try {
      const voice = await ServerApi.createVoice({
        name: name.trim(),
        audio: bytesToBase64(decoded.bytes),
        mime: 'audio/wav',
        sampleSeconds: oneDecimal(decoded.seconds),
        note: note.trim(),
      });
      if (!alive()) return;
      onCreated(voice);
      text = `「${voice.name}」克隆成功，去「虚拟主播」给主播选这个音色吧。`;
      setSuccess(text);
      if (keep && sample.kind !== 'cloud') file = new File([sample.blob], sampleFileName(voice.name, sample), { type: sample.blob.type });
      setName('');
      setNote('');
      setSample(null);
      setDecoded(null);
      if (chooser.current) chooser.current.value = '';
      onError('');
    } catch (err) {
      if (alive()) onError(errorMessage(err));
    }
    if (file) {
      CloudApi.upload(file).catch((err: unknown) => {
        if (alive()) setSuccess(`${text}(样本未保存到素材空间:${errorMessage(err)})`);
      });
    }
  });
  const canClone = !disabled && decoded !== null && !tooShort && !tooLong && name.trim() !== '' && !cloning && !decoding;

  const busy = disabled || recording || decoding;
  return (
    <Card aria-label="新增声音克隆">
      <h2 className="qn-voices__heading">新增声音克隆</h2>
      <div className="qn-voices__fields">
        <Field label="名字" hint="显示在音色列表里,比如「老板」「小雨」。">
          <TextField ariaLabel="名字" placeholder="给这个声音起个名字" value={name} disabled={disabled} onChange={setName} />
        </Field>
        <FieldGroup label="声音样本" hint="10～20 秒、安静环境、离麦 20 厘米左右、正常语速说话。别带背景音乐,别太短。">
          <div className="qn-script">
            <b>照着念：</b>
            {ReadingScript}
          </div>
          <div className="qn-voices__row">
            {recording ? (
              <>
                <Button variant="primary" onClick={stopRecording}>
                  <span className="qn-voices__dot" aria-hidden="true" />
                  停止录音（{Math.floor(elapsed)} 秒）
                </Button>
                <span className="qn-voices__muted">
                  {elapsed < minSeconds ? `至少再录 ${Math.ceil(minSeconds - elapsed)} 秒` : `录满 ${maxSeconds} 秒会自动停止`}
                </span>
              </>
            ) : (
              <Button variant="primary" disabled={disabled || decoding || starting} onClick={() => void startRecording()}>
                开始录音
              </Button>
            )}
            <span className="qn-voices__muted">或</span>
            <Button disabled={busy} onClick={() => chooser.current?.click()}>
              上传音频文件
            </Button>
            <input
              ref={chooser}
              type="file"
              hidden
              accept={acceptAudio}
              aria-label="上传音频文件"
              onChange={(e) => {
                const f = e.currentTarget.files?.[0];
                if (f) void take({ kind: 'upload', blob: f, label: f.name });
              }}
            />
            <Button disabled={busy} onClick={() => setPicking(true)}>
              从素材空间选
            </Button>
          </div>
          {sample && (
            <div className="qn-voices__sample">
              <div data-testid="sample-line">
                {sourceWord[sample.kind]}：{sample.label}
                {decoding && '（处理中…）'}
                {decoded && (
                  <span style={tooShort || tooLong ? { color: palette.danger } : undefined}>
                    {' '}
                    {decoded.seconds.toFixed(1)} 秒{tooShort && `，太短了，至少 ${minSeconds} 秒`}
                    {tooLong && `，太长了，最多 ${maxSeconds} 秒`}
                  </span>
                )}
              </div>
              {url && <audio className="qn-voices__player" controls src={url} aria-label="声音样本试听" />}
            </div>
          )}
        </FieldGroup>
        {sample && sample.kind !== 'cloud' && (
          <label className="qn-voices__check">
            <input type="checkbox" checked={keep} onChange={(e) => setKeep(e.currentTarget.checked)} />
            同时保存样本到素材空间
          </label>
        )}
        <Field label="备注（可选）">
          <TextAreaField ariaLabel="备注（可选）" rows={2} placeholder="比如：老板本人,适合沉稳专业的讲解" value={note} disabled={disabled} onChange={setNote} />
        </Field>
        <div className="qn-voices__row">
          <Button variant="primary" disabled={!canClone} onClick={() => void clone()}>
            {cloning ? '克隆中，约需十几秒…' : '开始克隆'}
          </Button>
          {success && <span className="qn-voices__success">{success}</span>}
        </div>
        {disabled && disabledHint && <div className="qn-voices__muted">{disabledHint}</div>}
      </div>
      <MaterialPicker
        opened={picking}
        kind="audio"
        title="从素材空间选音频"
        accept={acceptAudio}
        onClose={() => setPicking(false)}
        onPick={(f) => void pickFromDrive(f.id, f.name)}
      />
    </Card>
  );
}
