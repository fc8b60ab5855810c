// Cloned voices: a sample recorded, uploaded or taken from the drive becomes a voice of its own;
// the list previews, renames and deletes them. Without the cloud's cloning and without a stored
// DashScope key the page asks for the key first.
import './voices.css';
import { useEffect, useState } from 'react';
import { errorMessage, ServerApi } from '../api';
import { ActionButton, Badge, Card, EmptyNote, ErrorNote, PageFrame, ReadFailure, TextField, useAction, useAlive, useRead } from '../kit';
import { clearSpeechOptions } from '../tone';
import type { ClonedVoice } from '../types';
import { ClonedVoiceRow } from './ClonedVoiceRow';
import { VoiceCloneForm } from './VoiceCloneForm';

function ApiKeyCard({ onSaved, onError }: { onSaved: (key: string) => void; onError: (message: string) => void }) {
  const [typed, setTyped] = useState('');
  const save = async () => {
    const key = typed.trim();
    const config = await ServerApi.getConfig();
    const stored = await ServerApi.saveConfig({ ...config, ttsToken: key, ttsProvider: 'ali' });
    setTyped('');
    onError('');
    onSaved(stored?.ttsToken || key);
  };
  return (
    <Card className="qn-voices__key" aria-label="先填阿里云百炼密钥">
      <Badge tone="accent">需要设置</Badge>
      <h2 className="qn-voices__heading">先填阿里云百炼密钥</h2>
      <p className="qn-voices__muted">
        声音克隆在你自己的阿里云百炼（DashScope）账号上进行：克隆和之后用克隆音色合成的费用都记在这个密钥上。请在百炼控制台开通「声音复刻」服务，再在「API-KEY 管理」里创建一个密钥填到这里。
      </p>
      <div className="qn-voices__row">
        <TextField type="password" ariaLabel="阿里云百炼密钥" placeholder="sk-…" value={typed} onChange={setTyped} />
        <ActionButton variant="primary" disabled={typed.trim() === ''} onAction={save} onError={(err) => onError(errorMessage(err))} busyLabel="保存中…">
          保存
        </ActionButton>
      </div>
    </Card>
  );
}

export function VoiceClonePage() {
  const [voices, setVoices] = useState<ClonedVoice[]>([]);
  const [savedKey, setSavedKey] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const alive = useAlive();
  // Whether a key is stored is known only once the settings were read: after a failed read the
  // key card is not offered (a key may be stored), and cloning waits for a successful retry.
  const config = useRead('', ServerApi.getConfig, errorMessage);
  // Only whether a key is stored is kept; the key itself never reaches the page's state.
  const hasKey = savedKey || (config.status === 'read' && Boolean(config.value?.ttsToken));
  const cloud = config.status === 'read' && config.value?.cloudVoiceClone === true;

  useEffect(() => {
    ServerApi.listVoices().then(
      (list) => {
        if (!alive()) return;
        setVoices(list ?? []);
        setError('');
        setLoading(false);
      },
      (err: unknown) => {
        if (!alive()) return;
        setError(errorMessage(err));
        setLoading(false);
      },
    );
  }, []);

  const report = (message: string) => {
    if (alive()) setError(message);
  };

  // Deletes and renames go one at a time, each until its answer.
  const { busy: changing, run: change } = useAction(
    (work: () => Promise<void>) => work(),
    (err) => report(errorMessage(err)),
  );

  const remove = (v: ClonedVoice) =>
    change(async () => {
      if (!window.confirm(`删除克隆声音「${v.name}」？用了这个音色的主播会回到默认音色。`)) return;
      await ServerApi.deleteVoice(v.id);
      if (!alive()) return;
      setVoices((vs) => vs.filter((x) => x.id !== v.id));
      clearSpeechOptions();
      setError('');
    });

  const rename = (v: ClonedVoice, name: string, note: string) =>
    change(async () => {
      const updated = await ServerApi.updateVoice(v.id, { name, note });
      if (!alive()) return;
      setVoices((vs) => vs.map((x) => (x.id === v.id ? updated : x)));
      clearSpeechOptions();
      setError('');
    });

  const canClone = config.status === 'read' && (cloud || hasKey);
  return (
    <div data-page="VoiceClonePage">
      <PageFrame title="声音克隆" subtitle="录一段或上传一段 10～20 秒的人声,复刻出专属主播音色">
        {config.status === 'failed' ? <ReadFailure message={`设置读取失败:${config.error}`} onRetry={config.retry} /> : null}
        {error && <ErrorNote message={error} />}
        {config.status === 'read' && !canClone && <ApiKeyCard onSaved={(key) => setSavedKey(key !== '')} onError={report} />}
        <div className="qn-voices__grid">
          <VoiceCloneForm
            disabled={!canClone}
            disabledHint={config.status === 'read' ? undefined : config.status === 'failed' ? '设置读到之后才能克隆。' : ''}
            onError={report}
            onCreated={(v) => {
              setVoices((vs) => [...vs, v]);
              clearSpeechOptions();
            }}
          />
          <Card aria-label="我的克隆声音">
            <div className="qn-voices__row">
              <h2 className="qn-voices__heading">我的克隆声音</h2>
              <span className="qn-voices__muted">{voices.length} 个</span>
            </div>
            {loading ? (
              <EmptyNote>加载中…</EmptyNote>
            ) : voices.length === 0 ? (
              <EmptyNote>
                还没有克隆声音。左边录一段或上传一段 10～20 秒的清晰人声,就能复刻出一个专属音色,之后在「虚拟主播」给主播选这个音色即可。
              </EmptyNote>
            ) : (
              <>
                <ul className="qn-voices__list">
                  {voices.map((v) => (
                    <ClonedVoiceRow
                      key={v.id}
                      voice={v}
                      onError={report}
                      changing={changing}
                      onDelete={() => void remove(v)}
                      onRename={(name, note) => void rename(v, name, note)}
                    />
                  ))}
                </ul>
                <p className="qn-voices__muted">
                  用法：在主播的音色列表里选「名字 · 克隆音色」，或在「设置」里设为全局默认音色，也可以在开播检查页为这一场单独指定。克隆音色不套用语气预设的配音指令，语气来自样本本身。
                </p>
              </>
            )}
          </Card>
        </div>
      </PageFrame>
    </div>
  );
}
