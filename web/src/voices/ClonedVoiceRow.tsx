// One cloned voice: what it is, a preview on the server's output, rename and delete.
import { useState } from 'react';
import { errorMessage, ServerApi } from '../api';
import { Badge, Button, Icon, TextField, useAction } from '../kit';
import { SampleLines, untilHeard } from '../tone';
import type { ClonedVoice } from '../types';

export interface ClonedVoiceRowProps {
  voice: ClonedVoice;
  onDelete: () => void;
  // A change of the list is under way: delete waits for its answer.
  changing?: boolean;
  onRename: (name: string, note: string) => void;
  onError: (message: string) => void;
}

// The muted line under the name: sample length, date and note. The provider's voice id is a
// technical name: it shows only as the row's tooltip.
export function voiceLine(v: ClonedVoice): string {
  const parts: string[] = [];
  if (v.sampleSeconds) parts.push(`样本 ${v.sampleSeconds.toFixed(0)} 秒`);
  if (v.createdAt) {
    const d = new Date(v.createdAt);
    if (!Number.isNaN(d.getTime())) parts.push(d.toLocaleDateString('zh-CN'));
  }
  if (v.note) parts.push(v.note);
  return parts.join(' · ');
}

export function ClonedVoiceRow({ voice, onDelete, changing = false, onRename, onError }: ClonedVoiceRowProps) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(voice.name);
  const [note, setNote] = useState(voice.note);

  // One preview at a time, from the click until its line has been heard.
  const { busy: playing, run: preview } = useAction(
    async () => {
      const line = SampleLines[0];
      const reply = await ServerApi.ttsPreview({ text: line.text, type: line.type, voice: voice.voiceId });
      onError('');
      await untilHeard(reply?.durationMs ?? 0, line.text);
    },
    (err) => onError(errorMessage(err)),
  );

  if (editing) {
    return (
      <li className="qn-voice" aria-label={`克隆声音 ${voice.name}`}>
        <div className="qn-voices__row">
          <TextField ariaLabel="名字" placeholder="名字" value={name} onChange={setName} />
          <TextField ariaLabel="备注" placeholder="备注（可选）" value={note} onChange={setNote} />
          <Button
            size="sm"
            variant="primary"
            onClick={() => {
              onRename(name.trim() || voice.name, note);
              setEditing(false);
            }}
          >
            保存
          </Button>
          <Button
            size="sm"
            onClick={() => {
              setName(voice.name);
              setNote(voice.note);
              setEditing(false);
            }}
          >
            取消
          </Button>
        </div>
      </li>
    );
  }

  const line = voiceLine(voice);
  return (
    <li className="qn-voice" aria-label={`克隆声音 ${voice.name}`} title={voice.voiceId}>
      <div className="qn-voices__row">
        <b>{voice.name}</b>
        <Badge tone="accent">克隆音色</Badge>
      </div>
      {line ? <div className="qn-voices__line">{line}</div> : null}
      <div className="qn-voices__row">
        <Button size="sm" disabled={playing} title="用这个克隆音色读一句开场" onClick={() => void preview()}>
          <Icon name="play" size={14} />
          {playing ? '播放中' : '试听'}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          onClick={() => {
            setName(voice.name);
            setNote(voice.note);
            setEditing(true);
          }}
        >
          重命名
        </Button>
        <Button size="sm" variant="danger" disabled={changing} onClick={onDelete}>
          删除
        </Button>
      </div>
    </li>
  );
}
