// The voice and speaking-style picker: voice, preset or own instructions, and a sample line
// played on the server's output.
import './tone.css';
import { useState } from 'react';
import { errorMessage, ServerApi } from '../api';
import { Button, Field, SelectField, TextAreaField, useAction } from '../kit';
import {
  choosePreset,
  customPreset,
  effectivePreset,
  previewRequest,
  SampleLines,
  untilHeard,
  type SpeechOptions,
  type Tone,
} from './rules';

export interface TonePickerProps {
  value: Tone;
  onChange: (tone: Tone) => void;
  options: SpeechOptions;
  // An empty message clears the caller's error.
  onError: (message: string) => void;
}

const cloneOnlyHint =
  '当前语音模型（CosyVoice V3.5）没有系统音色，只能用「声音克隆」做出的克隆音色；没有克隆音色或选了别的音色时，会改用默认模型的音色合成。';

export function TonePicker({ value, onChange, options, onError }: TonePickerProps) {
  const [sampleType, setSampleType] = useState(SampleLines[0].type);

  const shown = effectivePreset(value, options.presets);
  const known = options.presets.find((p) => p.id === shown);
  const presetHint =
    shown === customPreset ? '自己写一段发给云端语音合成的语气说明。' : known ? known.desc : '用「设置 → 语音语气」里的全局预设。';

  // One preview at a time, from the click until its line has been heard.
  const { busy: playing, run: preview } = useAction(
    async () => {
      const line = SampleLines.find((l) => l.type === sampleType) ?? SampleLines[0];
      const reply = await ServerApi.ttsPreview({
        text: line.text,
        type: line.type,
        ...previewRequest({ ...value, ttsPreset: shown }),
      });
      onError('');
      await untilHeard(reply?.durationMs ?? 0, line.text);
    },
    (err) => onError(errorMessage(err)),
  );

  return (
    <div className="qn-tone">
      <Field label="主播音色" hint={options.cloneOnly ? cloneOnlyHint : undefined}>
        <SelectField
          ariaLabel="主播音色"
          options={options.voices.map((v) => ({ value: v.id, label: v.label }))}
          value={value.voice}
          onChange={(voice) => onChange({ ...value, voice })}
        />
      </Field>
      <Field label="语气预设" hint={presetHint}>
        <SelectField
          ariaLabel="语气预设"
          options={[
            ...options.presets.map((p) => ({ value: p.id, label: p.name })),
            { value: customPreset, label: '自定义（自己写配音指令）' },
          ]}
          value={shown}
          onChange={(id) => onChange(choosePreset(value, shown, id, options.presets))}
        />
      </Field>
      {shown === customPreset ? (
        <Field label="自定义配音指令" hint="随每次语音合成一起发给云端（语气、语速、重音）。">
          <TextAreaField
            ariaLabel="自定义配音指令"
            rows={4}
            value={value.ttsStyle}
            placeholder="例如：热情洋溢、抑扬顿挫的带货主播语气，语速稍快，重音落在价格和行动号召上。"
            onChange={(ttsStyle) => onChange({ ...value, ttsStyle })}
          />
        </Field>
      ) : known ? (
        <div className="qn-tone__instruction" aria-label="预设配音指令">
          {known.instruction}
        </div>
      ) : null}
      <Field label="试听" hint="用当前所选音色和语气朗读一句示例（无需先保存）。">
        <div className="qn-tone__row">
          <div className="qn-tone__sample">
            <SelectField
              ariaLabel="示例句类型"
              options={SampleLines.map((l) => ({ value: l.type, label: l.type }))}
              value={sampleType}
              onChange={setSampleType}
            />
          </div>
          <Button onClick={() => void preview()} disabled={playing}>
            {playing ? '播放中…' : '试听这一句'}
          </Button>
        </div>
      </Field>
    </div>
  );
}
