// The settings page: script and speech models from the account's catalogue, the global voice and
// tone, the output device, the queue and the pause between segments, the automatic resume of a
// broadcast that ended unexpectedly, this machine's caches, the log and the update card. The
// record's keys and addresses of outside services are never shown; they go back as they came.
// The speech cache's bound and the automatic resume are this machine's preferences, saved with
// the rest.
import './settings.css';
import { useEffect, useRef, useState } from 'react';
import { errorMessage, inDesktop, ServerApi } from '../api';
import { Button, EmptyNote, ErrorNote, Field, FormCard, FormPage, NumberField, palette, ReadFailure, SaveBar, SelectField, sameValue, useAction, useAlive, useRead, type SelectOption } from '../kit';
import { clearSpeechOptions, TonePicker, watchSpeechOptions, type Tone } from '../tone';
import type { Device, Model, Preferences } from '../types';
import { AboutUpdateCard } from './AboutUpdateCard';
import { CacheCard } from './CacheCard';
import { LogsCard } from './LogsCard';
import { deviceOptions, formOf, modelOptions, preferenceChange, scriptModels, shownScriptModel, speechModels, type SettingsForm } from './rules';

// The library's select has no empty value; this stands for "" in the model and device selects.
const emptyChoice = '\u0000default';
const toChoice = (v: string) => (v === '' ? emptyChoice : v);
const fromChoice = (v: string) => (v === emptyChoice ? '' : v);

function ChoiceSelect({ label, options, value, onChange }: { label: string; options: SelectOption[]; value: string; onChange: (v: string) => void }) {
  return (
    <SelectField
      ariaLabel={label}
      options={options.map((o) => ({ value: toChoice(o.value), label: o.label }))}
      value={toChoice(value)}
      onChange={(v) => onChange(fromChoice(v))}
    />
  );
}

const noModels = '登录后从云端获取模型列表…';

// The stored record and the device list; saving waits for both.
const readSettings = () => Promise.all([ServerApi.getConfig(), ServerApi.audioDevices()]);
const readPreferences = () => ServerApi.getPreferences();

export function SettingsPage() {
  const [form, setForm] = useState<SettingsForm>(() => formOf(null));
  // The record as it was read or last saved: the form differs from it while edits are unsaved.
  const [storedForm, setStoredForm] = useState<SettingsForm>(() => formOf(null));
  const [devices, setDevices] = useState<Device[]>([]);
  const [catalogue, setCatalogue] = useState<Model[] | null>(null);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState('');
  const alive = useAlive();
  // Saving after a failed read would replace every stored key with an empty one: until the
  // record was read the read's error (kept apart from every other error) and a retry show.
  const record = useRead('', readSettings, errorMessage);
  // This machine's preferences: saved only once read, and only the keys that changed.
  const prefs = useRead('', readPreferences, errorMessage);
  const [prefsForm, setPrefsForm] = useState<Partial<Preferences>>({});
  const storedPrefs = useRef<Preferences | undefined>(undefined);
  const editPrefs = (patch: Partial<Preferences>) => {
    setPrefsForm((p) => ({ ...p, ...patch }));
    setSaved(false);
  };
  const [cacheReread, setCacheReread] = useState(0);
  const loaded = record.status === 'read';
  const loading = record.status === 'reading' || catalogue === null;
  const options = watchSpeechOptions(loading ? undefined : form.ttsModel);

  useEffect(() => {
    ServerApi.listModels()
      .catch(() => [] as Model[])
      .then((list) => {
        if (alive()) setCatalogue(Array.isArray(list) ? list : []);
      });
  }, []);

  useEffect(() => {
    if (record.status !== 'read' || !record.value) return;
    const [config, devs] = record.value;
    setForm(formOf(config));
    setStoredForm(formOf(config));
    setDevices(devs ?? []);
    setSaved(false);
  }, [record.status, record.value]);

  useEffect(() => {
    if (prefs.status !== 'read' || !prefs.value) return;
    storedPrefs.current = prefs.value;
    setPrefsForm(prefs.value);
  }, [prefs.status, prefs.value]);

  // A voice the chosen speech model does not offer becomes that model's first voice.
  useEffect(() => {
    if (loading || options.voices.length === 0) return;
    if (form.ttsVoice && !options.voices.some((v) => v.id === form.ttsVoice)) {
      setForm((f) => ({ ...f, ttsVoice: options.voices[0].id }));
      setSaved(false);
    }
  }, [loading, options.voices, form.ttsVoice]);

  const edit = (patch: Partial<SettingsForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setSaved(false);
  };

  const { busy: saving, run: save } = useAction(
    async () => {
      if (!loaded) return;
      const answer = await ServerApi.saveConfig(form);
      if (!alive()) return;
      setForm(formOf(answer));
      setStoredForm(formOf(answer));
      clearSpeechOptions();
      const change = preferenceChange(prefsForm, storedPrefs.current);
      if (change) {
        const stored = await ServerApi.savePreferences(change);
        if (!alive()) return;
        storedPrefs.current = stored;
        setPrefsForm(stored);
        if (change.speechCacheLimitMB !== undefined) setCacheReread((n) => n + 1);
      }
      setSaved(true);
      setError('');
    },
    (err) => setError(errorMessage(err)),
  );

  if (loading) {
    return (
      <div data-page="SettingsPage">
        <FormPage title="设置">
          <EmptyNote>加载中…</EmptyNote>
        </FormPage>
      </div>
    );
  }

  const unsaved = loaded && (!sameValue(form, storedForm) || preferenceChange(prefsForm, storedPrefs.current) !== null);
  const scripts = scriptModels(catalogue ?? []);
  const speech = speechModels(catalogue ?? []);
  const tone: Tone = { voice: form.ttsVoice, ttsPreset: form.ttsPreset, ttsStyle: form.ttsStyle };

  return (
    <div data-page="SettingsPage">
      <FormPage title="设置" unsaved={unsaved}>
        {record.status === 'failed' ? <ReadFailure message={`设置读取失败,读到之前不能保存:${record.error}`} onRetry={record.retry} /> : null}
        {error && <ErrorNote message={error} />}
        <div className="qn-settings__grid">
          <FormCard>
            <h2 className="qn-settings__heading">模型（话术 / 语音）</h2>
            <p className="qn-settings__note">模型与语音由 tovanne 云端统一托管、按账号计费，无需也无法自己填写密钥。</p>
            <div className="qn-settings__fields">
              <Field label="话术模型" hint="来自云端可用模型列表（显示模型名称）">
                {scripts.length === 0 ? (
                  <EmptyNote>{noModels}</EmptyNote>
                ) : (
                  <ChoiceSelect
                    label="话术模型"
                    options={modelOptions(scripts, shownScriptModel(scripts, form.llmModel))}
                    value={shownScriptModel(scripts, form.llmModel)}
                    onChange={(llmModel) => edit({ llmModel })}
                  />
                )}
              </Field>
              <Field label="语音模型" hint="语音合成模型（来自云端语音类；克隆音色仍用其专属模型）">
                {speech.length === 0 ? (
                  <EmptyNote>{noModels}</EmptyNote>
                ) : (
                  <ChoiceSelect label="语音模型" options={modelOptions(speech, form.ttsModel)} value={form.ttsModel} onChange={(ttsModel) => edit({ ttsModel })} />
                )}
              </Field>
            </div>
          </FormCard>
          <FormCard>
            <h2 className="qn-settings__heading">语音语气</h2>
            <p className="qn-settings__note">全局默认：每个虚拟主播（在「虚拟主播」页编辑）可以单独设置音色和语气；没有单独设置的跟随这里。</p>
            <TonePicker
              options={options}
              value={tone}
              onChange={(t) => edit({ ttsVoice: t.voice, ttsPreset: t.ttsPreset, ttsStyle: t.ttsStyle })}
              onError={setError}
            />
          </FormCard>
          <FormCard>
            <h2 className="qn-settings__heading">播放与队列</h2>
            <div className="qn-settings__fields">
              <Field label="默认音频设备" hint="直播声音输出到这里（配合虚拟声卡 + OBS/直播伴侣采集）">
                <ChoiceSelect label="默认音频设备" options={deviceOptions(devices)} value={form.defaultDeviceId} onChange={(defaultDeviceId) => edit({ defaultDeviceId })} />
              </Field>
              <Field label="提前准备条数" hint="排队待播的语音少于这么多条时，提前合成下一条（1 到 20）；调大一些更不容易断档。">
                <NumberField ariaLabel="提前准备条数" min={1} max={20} value={form.queueLowWatermark} onChange={(queueLowWatermark) => edit({ queueLowWatermark })} />
              </Field>
              <Field label="句间停顿（毫秒）" hint="每段话说完后停多久再说下一段；0 为无缝衔接，700 左右像自然换气，保存后立即生效。">
                <NumberField ariaLabel="句间停顿（毫秒）" min={0} max={3000} value={form.segmentGapMs} onChange={(segmentGapMs) => edit({ segmentGapMs })} />
              </Field>
              <div className="qn-field">
                <label className="qn-settings__check">
                  <input
                    type="checkbox"
                    role="switch"
                    checked={prefsForm.autoResume ?? true}
                    disabled={prefsForm.autoResume === undefined}
                    onChange={(e) => editPrefs({ autoResume: e.currentTarget.checked })}
                  />
                  意外中断后自动复播
                </label>
                <div className="qn-field__hint">本地服务或程序意外退出后，用原来的设置自动重新开播（15 分钟内最多 3 次）；手动下播、到达最长直播时长、退出登录和更新程序不会自动复播。</div>
              </div>
            </div>
          </FormCard>
          <CacheCard
            limitMB={prefsForm.speechCacheLimitMB}
            limitError={prefs.status === 'failed' ? prefs.error : ''}
            onLimitChange={(speechCacheLimitMB) => editPrefs({ speechCacheLimitMB })}
            reread={cacheReread}
          />
          {inDesktop() && <LogsCard />}
          {inDesktop() && <AboutUpdateCard />}
        </div>
        <SaveBar unsaved={unsaved} className="qn-settings__save">
          <Button variant="primary" onClick={() => void save()} disabled={saving || !loaded}>
            {saving ? '保存中…' : '保存设置'}
          </Button>
          {saved && !unsaved && <span style={{ fontSize: 13, color: palette.ok }}>已保存</span>}
        </SaveBar>
      </FormPage>
    </div>
  );
}
