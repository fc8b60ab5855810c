// The virtual hosts as cards: filtered by state and a search, each with a preview, editing,
// switching on and off, and deletion.
import './hosts.css';
import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { errorMessage, ServerApi } from '../api';
import { Badge, Button, Card, EmptyNote, ErrorNote, Icon, LetterAvatar, PageFrame, SegmentedControl, TextField, holdFor, useAction, useAlive, useLatestGate } from '../kit';
import { presetLabel, previewRequest, SampleLines, voiceShortLabel, watchSpeechOptions, type SpeechOptions } from '../tone';
import type { ScriptRule } from '../types';
import { filterHosts, hostCounts, personaLine, type StateFilter } from './persona';

// How long a card's preview button stays in its playing state after the server answered.
export const listPreviewHoldMs = 1500;

export function HostListPage() {
  const navigate = useNavigate();
  const options = watchSpeechOptions();
  const [hosts, setHosts] = useState<ScriptRule[] | null>(null);
  const [error, setError] = useState('');
  const [state, setState] = useState<StateFilter>('all');
  const [query, setQuery] = useState('');
  const [previewing, setPreviewing] = useState('');
  const alive = useAlive();

  // Read at open and after every change; only the answer to the newest read is taken.
  const lists = useLatestGate();
  const load = useCallback(async () => {
    const ticket = lists.next();
    try {
      const list = await ServerApi.listRules();
      if (!lists.isLatest(ticket)) return;
      setHosts(list ?? []);
      setError('');
    } catch (err) {
      if (lists.isLatest(ticket)) setError(errorMessage(err));
    }
  }, [lists]);

  useEffect(() => {
    void load();
  }, [load]);

  // A change (one at a time: the buttons wait for its answer), then the list afresh; a failed
  // change keeps its message on screen.
  const { busy: changing, run: act } = useAction(
    async (call: () => Promise<unknown>) => {
      await call();
      if (alive()) await load();
    },
    (err) => setError(errorMessage(err)),
  );

  // One preview at a time: from the click until a while after the server's answer.
  const { run: preview } = useAction(async (h: ScriptRule) => {
    setPreviewing(h.id);
    const line = SampleLines[0];
    try {
      await ServerApi.ttsPreview({ text: line.text, type: line.type, ...previewRequest(h) });
    } catch (err) {
      if (alive()) setError(errorMessage(err));
    }
    await holdFor(listPreviewHoldMs);
    if (alive()) setPreviewing('');
  });

  const counts = hostCounts(hosts ?? []);
  const shown = hosts ? filterHosts(hosts, state, query, options) : [];

  return (
    <div data-page="HostListPage">
      <PageFrame
        title="虚拟主播"
        subtitle="管理 AI 主播的声音和话术风格,开播时直接选用"
        actions={
          <Button variant="primary" onClick={() => navigate('/hosts/new')}>
            <Icon name="plus" size={16} />
            新建虚拟主播
          </Button>
        }
      >
        {error ? <ErrorNote message={error} /> : null}
        <div className="qn-hosts__toolbar">
          <SegmentedControl<StateFilter>
            ariaLabel="按状态筛选"
            value={state}
            onChange={setState}
            options={[
              { value: 'all', label: `全部 ${counts.all}` },
              { value: 'enabled', label: `启用 ${counts.enabled}` },
              { value: 'disabled', label: `停用 ${counts.disabled}` },
            ]}
          />
          <TextField style={{ width: 260 }} ariaLabel="搜索主播" placeholder="搜索主播名称 / 音色" value={query} onChange={setQuery} />
        </div>
        {hosts === null ? (
          <Card>加载中…</Card>
        ) : hosts.length === 0 ? (
          <EmptyNote>还没有虚拟主播。点「新建虚拟主播」创建;未创建时开播使用内置默认模板。</EmptyNote>
        ) : shown.length === 0 ? (
          <EmptyNote>没有符合条件的主播。</EmptyNote>
        ) : (
          <div className="qn-hosts__grid">
            {shown.map((h) => (
              <HostCard
                key={h.id}
                host={h}
                options={options}
                previewing={previewing}
                changing={changing}
                onPreview={() => void preview(h)}
                onEdit={() => navigate(`/hosts/${encodeURIComponent(h.id)}`)}
                onToggle={() => void act(() => ServerApi.updateRule({ ...h, enabled: !h.enabled }))}
                onDelete={() => void act(() => ServerApi.deleteRule(h.id))}
              />
            ))}
          </div>
        )}
      </PageFrame>
    </div>
  );
}

function HostCard({
  host: h,
  options,
  previewing,
  changing,
  onPreview,
  onEdit,
  onToggle,
  onDelete,
}: {
  host: ScriptRule;
  options: SpeechOptions;
  previewing: string;
  changing: boolean;
  onPreview: () => void;
  onEdit: () => void;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const line = personaLine(h);
  return (
    <Card className="qn-hostcard" aria-label={`主播 ${h.name}`} as="article">
      <div className="qn-hostcard__head">
        <LetterAvatar name={h.name} size={48} />
        <h3 className="qn-hostcard__name">{h.name}</h3>
        <Badge>{h.enabled ? '启用' : '停用'}</Badge>
      </div>
      {line ? <div className="qn-muted qn-hostcard__persona">{line}</div> : null}
      <dl className="qn-hostcard__facts">
        <dt>音色</dt>
        <dd>{voiceShortLabel(options, h.voice)}</dd>
        <dt>语气</dt>
        <dd>{presetLabel(options, h.ttsPreset)}</dd>
        <dt>擅长类目</dt>
        <dd>{h.category || '—'}</dd>
        <dt>分组</dt>
        <dd>{h.group || '未分组'}</dd>
        <dt>备注</dt>
        <dd className="qn-hostcard__notes">{h.template || '—'}</dd>
      </dl>
      <div className="qn-hostcard__actions">
        <Button size="sm" onClick={onPreview} disabled={previewing !== ''}>
          <Icon name="play" size={14} />
          {previewing === h.id ? '播放中' : '试听'}
        </Button>
        <Button size="sm" onClick={onEdit}>
          编辑
        </Button>
        <Button size="sm" disabled={changing} onClick={onToggle}>
          {h.enabled ? '停用' : '启用'}
        </Button>
        <Button size="sm" variant="danger" disabled={changing} onClick={onDelete}>
          删除
        </Button>
      </div>
    </Card>
  );
}
