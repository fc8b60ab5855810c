// Creating and editing a virtual host: persona type, portrait, name, gender and age, voice and
// speaking style, category, group and notes.
import './hosts.css';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate, useParams } from 'react-router';
import { errorMessage, ServerApi } from '../api';
import { Badge, Button, ErrorNote, Icon, ReadFailure, SaveBar, SegmentedControl, SelectField, TextAreaField, TextField, UnsavedMark, avatarLetter, cx, sameValue, useAction, useRead } from '../kit';
import { customPreset, previewRequest, SampleLines, untilHeard, watchSpeechOptions } from '../tone';
import type { ScriptRule } from '../types';
import {
  AgeOptions,
  ageLabel,
  avatarPath,
  chooseGender,
  choosePersona,
  cut,
  followGlobal,
  GenderOptions,
  genderLabel,
  groupsOf,
  HostCategories,
  NewHostDefaults,
  nameLimit,
  notesLimit,
  PersonaCatalogue,
  personaLabel,
  portraitPath,
  previewVoiceName,
  voiceOptions,
  type HostForm,
} from './persona';

export const hostMissingMessage = '主播不存在或已被删除';

const hostFormId = 'host-editor-form';

function FormRow({ label, required, hint, children }: { label: string; required?: boolean; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="qn-formrow">
      <div className="qn-formrow__label">
        {label}
        {required ? <span className="qn-formrow__star">*</span> : null}
      </div>
      <div className="qn-formrow__control">{children}</div>
      {hint ? <div className="qn-formrow__hint">{hint}</div> : null}
    </div>
  );
}

function Silhouette() {
  return (
    <svg className="qn-portrait__silhouette" viewBox="0 0 90 160" role="img" aria-label="主播形象占位">
      <circle cx="45" cy="34" r="17" fill="#c7c7cc" />
      <path d="M14 150c0-44 12-86 31-86s31 42 31 86z" fill="#c7c7cc" />
    </svg>
  );
}

export function HostEditorPage({ isNew }: { isNew?: boolean }) {
  const { id: routeId } = useParams();
  const id = isNew ? undefined : routeId;
  const navigate = useNavigate();
  const options = watchSpeechOptions();
  const [form, setForm] = useState<HostForm>({ ...NewHostDefaults });
  // The host as it was read (the defaults for a new one): the form differs from it while edits
  // are unsaved.
  const [stored, setStored] = useState<HostForm>({ ...NewHostDefaults });
  const [groups, setGroups] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [brokenPortrait, setBrokenPortrait] = useState('');
  const [newGroupOpen, setNewGroupOpen] = useState(false);
  const [newGroup, setNewGroup] = useState('');
  // Counts the hosts shown: an answer for an earlier one changes nothing on the page.
  const subject = useRef(0);

  // The host list, read once per host shown; a stored host is saved only after it was read, so
  // that a failed read never stores the new-host defaults over it.
  const hostList = useRead(id ?? '', ServerApi.listRules, errorMessage);
  useEffect(() => {
    subject.current++;
    setForm({ ...NewHostDefaults });
    setStored({ ...NewHostDefaults });
    setError('');
  }, [id]);
  useEffect(() => {
    if (hostList.status !== 'read') return;
    const all = hostList.value ?? [];
    setGroups(groupsOf(all));
    if (id === undefined) return;
    const stored = all.find((h) => h.id === id);
    if (!stored) return setError(hostMissingMessage);
    const { id: _drop, ...fields } = stored;
    setForm({ ...NewHostDefaults, ...fields });
    setStored({ ...NewHostDefaults, ...fields });
  }, [hostList.status, hostList.value, id]);

  const set = (patch: Partial<HostForm>) => setForm((f) => ({ ...f, ...patch }));
  const persona = PersonaCatalogue.find((p) => p.id === form.kind);
  const portrait = portraitPath(form.kind, form.gender, form.age);
  const showPortrait = portrait !== undefined && portrait !== brokenPortrait;
  const voiceName = previewVoiceName(options.voices, form.voice);

  const presetOptions = [
    { value: '', label: followGlobal },
    ...options.presets.map((p) => ({ value: p.id, label: p.name })),
    { value: customPreset, label: '自定义语气' },
  ];
  // A stored preset the server no longer offers stays chosen and shows by its id.
  if (form.ttsPreset !== '' && options.presets.length > 0 && !presetOptions.some((o) => o.value === form.ttsPreset)) {
    presetOptions.splice(1, 0, { value: form.ttsPreset, label: form.ttsPreset });
  }

  // One preview at a time, from the click until its line has been heard. The playing state is
  // the page's, whichever host it shows by then; the outcome's text belongs to the host it was
  // asked for.
  const { busy: playing, run: preview } = useAction(async () => {
    const mine = subject.current;
    const line = SampleLines[0];
    try {
      const reply = await ServerApi.ttsPreview({ text: line.text, type: line.type, ...previewRequest(form) });
      if (subject.current === mine) setError('');
      await untilHeard(reply?.durationMs ?? 0, line.text);
    } catch (err) {
      if (subject.current === mine) setError(errorMessage(err));
    }
  });

  // A new host needs no list; a stored one only after the list was read (a host missing from a
  // list that was read may still be saved under its id).
  const recordRead = id === undefined || hostList.status === 'read';
  const { busy: saving, run: save } = useAction(async () => {
    if (form.name.trim() === '' || !recordRead) return;
    const mine = subject.current;
    try {
      const record: ScriptRule = { ...form, id: id ?? '' };
      if (id !== undefined) await ServerApi.updateRule(record);
      else await ServerApi.createRule(record);
      if (subject.current === mine) navigate('/hosts');
    } catch (err) {
      if (subject.current === mine) setError(errorMessage(err));
    }
  });
  const canSave = form.name.trim() !== '' && !saving && recordRead;
  const unsaved = !sameValue(form, stored);

  const addGroup = () => {
    const name = newGroup.trim();
    if (!name) return;
    setGroups((g) => (g.includes(name) ? g : [...g, name]));
    set({ group: name });
    setNewGroup('');
    setNewGroupOpen(false);
  };

  return (
    <div data-page="HostEditorPage">
      <section className="qn-card qn-hosted" aria-label="虚拟主播编辑">
        <header className="qn-hosted__bar">
          <Button variant="ghost" onClick={() => navigate('/hosts')}>
            ← 返回
          </Button>
          <div className="qn-hosted__title">
            <h1 className="qn-hosted__titletext">{id !== undefined ? '编辑虚拟主播' : '创建虚拟主播'}</h1>
            <UnsavedMark unsaved={unsaved} />
          </div>
          <button type="button" className="qn-iconbtn" aria-label="关闭" onClick={() => navigate('/hosts')}>
            ✕
          </button>
        </header>
        {hostList.status === 'failed' ? (
          <ReadFailure
            message={id !== undefined ? `主播资料读取失败,读到之前不能保存:${hostList.error}` : hostList.error}
            onRetry={hostList.retry}
          />
        ) : null}
        {error ? <ErrorNote message={error} /> : null}
        <div className="qn-hosted__cols">
          <div className="qn-hosted__col qn-hosted__col--types">
            <h2 className="qn-hosted__heading">选择主播类型</h2>
            <div role="radiogroup" aria-label="主播类型" className="qn-personas">
              {PersonaCatalogue.map((p) => (
                <PersonaButton
                  key={p.id}
                  selected={p.id === form.kind}
                  name={p.name}
                  desc={p.desc}
                  avatar={avatarPath(p.id)}
                  onPick={() => setForm((f) => choosePersona(f, p.id, options.voices))}
                />
              ))}
            </div>
          </div>
          <div className="qn-hosted__col qn-hosted__col--look">
            <h2 className="qn-hosted__heading">主播形象</h2>
            <div className="qn-portrait">
              <span className="qn-portrait__pill">{`${persona?.name ?? ''} · 形象预览`}</span>
              {showPortrait ? (
                <img
                  key={portrait}
                  className="qn-portrait__img"
                  src={portrait}
                  alt={`${personaLabel(form.kind)} · ${genderLabel(form.gender)}${ageLabel(form.age)} 形象`}
                  onError={() => setBrokenPortrait(portrait)}
                />
              ) : (
                <Silhouette />
              )}
            </div>
            <Button variant="primary" className="qn-portrait__play" onClick={() => void preview()} disabled={playing}>
              <Icon name="play" size={16} />
              {playing ? '播放中…' : `试听 · ${voiceName}`}
            </Button>
          </div>
          <form id={hostFormId} className="qn-hosted__col qn-hosted__col--form" aria-label="主播基本信息" onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}>
            <h2 className="qn-hosted__heading">主播基本信息</h2>
            <FormRow label="主播名称" required>
              <TextField
                ariaLabel="主播名称"
                placeholder="例如 小芊"
                value={form.name}
                onChange={(name) => set({ name: cut(name, nameLimit) })}
              />
            </FormRow>
            <FormRow label="直播平台" required>
              <div className="qn-hosted__badges">
                <Badge tone="accent">抖音</Badge>
                <Badge>快手 · 即将支持</Badge>
                <Badge>视频号 · 即将支持</Badge>
              </div>
            </FormRow>
            <FormRow label="性别" required>
              <SegmentedControl
                ariaLabel="性别"
                value={form.gender}
                options={GenderOptions.map((g) => ({ value: g.value as string, label: g.label }))}
                onChange={(g) => setForm((f) => chooseGender(f, g, options.voices))}
              />
            </FormRow>
            <FormRow label="年龄" required>
              <SegmentedControl
                ariaLabel="年龄"
                value={form.age}
                options={AgeOptions.map((a) => ({ value: a.value as string, label: a.label }))}
                onChange={(age) => set({ age })}
              />
            </FormRow>
            <FormRow label="主播音色" required hint="已按性别筛选;「声音克隆」里复刻的音色始终可选">
              <div className="qn-hosted__inline">
                <div className="qn-hosted__grow">
                  <SelectField
                    ariaLabel="主播音色"
                    options={voiceOptions(options.voices, form.gender, form.voice)}
                    value={form.voice}
                    onChange={(voice) => set({ voice })}
                  />
                </div>
                <button type="button" className="qn-iconbtn" aria-label="试听音色" disabled={playing} onClick={() => void preview()}>
                  <Icon name="play" size={16} />
                </button>
              </div>
            </FormRow>
            <FormRow label="语气风格">
              <SelectField
                ariaLabel="语气风格"
                options={presetOptions}
                value={form.ttsPreset}
                onChange={(ttsPreset) => set({ ttsPreset })}
              />
              {form.ttsPreset === customPreset ? (
                <TextAreaField
                  ariaLabel="自定义语气指令"
                  rows={3}
                  placeholder="例如:语速偏快、情绪饱满,报价时上扬"
                  value={form.ttsStyle}
                  onChange={(ttsStyle) => set({ ttsStyle })}
                />
              ) : null}
            </FormRow>
            <FormRow label="擅长类目">
              <SelectField
                ariaLabel="擅长类目"
                options={[{ value: '', label: '请选择擅长类目' }, ...HostCategories.map((c) => ({ value: c, label: c }))]}
                value={form.category}
                onChange={(category) => set({ category })}
              />
            </FormRow>
            <FormRow label="主播分组">
              <div className="qn-hosted__inline">
                <div className="qn-hosted__grow">
                  <SelectField
                    ariaLabel="主播分组"
                    options={[
                      { value: '', label: '未分组' },
                      ...[...groups, ...(form.group && !groups.includes(form.group) ? [form.group] : [])].map((g) => ({ value: g, label: g })),
                    ]}
                    value={form.group}
                    onChange={(group) => set({ group })}
                  />
                </div>
                <button type="button" className="qn-iconbtn" aria-label="新建分组" onClick={() => setNewGroupOpen(true)}>
                  <Icon name="plus" size={16} />
                </button>
              </div>
              {newGroupOpen ? (
                <div
                  className="qn-hosted__inline"
                  onKeyDown={(e) => {
                    // Enter in the name adds the group; the form is not sent. An input method's
                    // Enter that ends a composition is its own.
                    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
                    e.preventDefault();
                    addGroup();
                  }}
                >
                  <div className="qn-hosted__grow">
                    <TextField ariaLabel="新分组名称" placeholder="例如 大促专场" value={newGroup} onChange={setNewGroup} />
                  </div>
                  <Button size="sm" disabled={newGroup.trim() === ''} onClick={addGroup}>
                    添加分组
                  </Button>
                </div>
              ) : null}
            </FormRow>
            <FormRow label="备注">
              <TextAreaField
                ariaLabel="备注"
                rows={4}
                placeholder="选填,例如:说话风格、口头禅、人物背景、禁用词等额外要求"
                value={form.template}
                onChange={(template) => set({ template: cut(template, notesLimit) })}
              />
              <div className="qn-hosted__counter">{`${Array.from(form.template).length} / ${notesLimit}`}</div>
            </FormRow>
          </form>
        </div>
        {/* Under the columns, so that it stays in view over whichever column is looked at while
            the edits are unsaved. */}
        <SaveBar unsaved={unsaved} className="qn-hosted__save">
          <Button type="submit" form={hostFormId} variant="primary" disabled={!canSave}>
            {saving ? '保存中…' : id !== undefined ? '保存主播' : '创建主播'}
          </Button>
        </SaveBar>
      </section>
    </div>
  );
}

function PersonaButton({
  selected,
  name,
  desc,
  avatar,
  onPick,
}: {
  selected: boolean;
  name: string;
  desc: string;
  avatar?: string;
  onPick: () => void;
}) {
  const [broken, setBroken] = useState(false);
  return (
    <button type="button" role="radio" aria-checked={selected} className={cx('qn-persona', selected && 'is-selected')} onClick={onPick}>
      <span className="qn-persona__avatar" aria-hidden="true">
        {avatar && !broken ? <img src={avatar} alt="" onError={() => setBroken(true)} /> : avatarLetter(name)}
      </span>
      <span className="qn-persona__text">
        <span className="qn-persona__name">{name}</span>
        <span className="qn-persona__desc">{desc}</span>
      </span>
    </button>
  );
}
