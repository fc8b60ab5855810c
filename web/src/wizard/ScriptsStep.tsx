// The scripts step: the language model on the server writes every product's lines, one product
// after another; the step starts that with one request, follows the "script.progress" events,
// polls while something is being written, and lets the user play, edit, add and delete lines.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import { ApiError, errorMessage, RoomApi, ServerApi } from '../api';
import { Badge, Button, Card, EmptyNote, ErrorNote, Icon, SaveBar, SelectField, TextField, cx, sameValue, unsavedText, useAction, useAlive, useLatestGate } from '../kit';
import { onScriptProgress } from '../live/store';
import { previewRequest, untilHeard } from '../tone';
import type { RoomScriptLine } from '../types';
import { savingText, useReportUnsaved, useStepNavigate, WizardFooter, type StepProps } from './common';
import {
  alreadyRunning,
  backSaveText,
  askAgain,
  jobEnded,
  cleanDraft,
  lineStatusText,
  progressText,
  readScriptLength,
  scriptLengths,
  scriptsSummary,
  settledByPoll,
  signatureOf,
  stepPath,
  two,
  writeScriptLength,
  type DraftLine,
  type GenStatus,
  type ScriptLength,
} from './rules';

// How often the step looks at the stored lines while something is being written.
export const scriptPollMs = 10_000;

type Scripts = Record<string, RoomScriptLine[]>;

const storage = (): Storage | undefined => {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
};

function without<T>(map: Record<string, T>, ids: string[]): Record<string, T> {
  const next = { ...map };
  for (const id of ids) delete next[id];
  return next;
}

function progressPayload(p: unknown): { roomId: string; productId: string; error: string; ended: boolean } | null {
  if (!p || typeof p !== 'object') return null;
  const { roomId, productId, error } = p as Record<string, unknown>;
  if (typeof roomId !== 'string' || typeof productId !== 'string') return null;
  return { roomId, productId, error: typeof error === 'string' ? error : '', ended: jobEnded(p as Record<string, unknown>) };
}

export function RoomScriptsStep({ detail, creating, onUnsaved }: StepProps) {
  const navigate = useStepNavigate(creating);
  const alive = useAlive();
  const roomId = detail.id;
  const products = detail.products;
  const [scripts, setScriptsState] = useState<Scripts | null>(null);
  const scriptsRef = useRef<Scripts>({});
  const [status, setStatusState] = useState<Record<string, GenStatus>>({});
  // Kept in step with every change at once: events that come together (a product written, then
  // the job's last one) see each other's changes before the page draws again.
  const statusRef = useRef(status);
  const setStatus = useCallback((change: (s: Record<string, GenStatus>) => Record<string, GenStatus>) => {
    statusRef.current = change(statusRef.current);
    setStatusState(statusRef.current);
  }, []);
  const [reasons, setReasons] = useState<Record<string, string>>({});
  const signatures = useRef<Record<string, string>>({});
  const [drafts, setDrafts] = useState<Record<string, DraftLine[]>>({});
  const [selected, setSelected] = useState(products[0]?.id ?? '');
  const [editing, setEditing] = useState<number | null>(null);
  // The line being played: its product and its place there.
  const [playing, setPlaying] = useState<{ productId: string; index: number } | null>(null);
  const [error, setError] = useState('');
  const [length, setLength] = useState<ScriptLength>(() => readScriptLength(storage(), roomId));
  const lengthRef = useRef(length);
  lengthRef.current = length;
  // Products refused while the room's job was running, to ask for again once it has ended.
  const waiting = useRef<string[]>([]);
  const lastProgress = useRef(0);

  const setScripts = useCallback((s: Scripts) => {
    scriptsRef.current = s;
    setScriptsState(s);
  }, []);

  // The stored lines are read at opening, after each product of a job and by the poll; reads
  // are numbered and only the newest one's answer is shown (`latest` says whether it is).
  const reads = useLatestGate();
  const load = useCallback(async (): Promise<{ scripts: Scripts; latest: boolean }> => {
    const ticket = reads.next();
    const answer = await RoomApi.scripts(roomId);
    const scripts: Scripts = {};
    for (const s of answer) scripts[s.productId] = s.lines ?? [];
    return { scripts, latest: reads.isLatest(ticket) };
  }, [roomId, reads]);

  const request = useCallback(
    async (ids: string[], len: ScriptLength) => {
      if (ids.length === 0) return;
      for (const id of ids) signatures.current[id] = signatureOf(scriptsRef.current[id]);
      setStatus((s) => ({ ...s, ...Object.fromEntries(ids.map((id) => [id, 'generating' as const])) }));
      setReasons((r) => without(r, ids));
      try {
        await RoomApi.generate(roomId, { productIds: ids, length: len });
      } catch (err) {
        if (!alive()) return;
        const message = errorMessage(err);
        // This room already writes: the running job or the poll settles those it writes; the
        // others are asked for again when it has ended.
        if ((err instanceof ApiError && err.status === 409) || alreadyRunning(message)) {
          waiting.current = [...waiting.current, ...ids];
          return;
        }
        setStatus((s) => ({ ...s, ...Object.fromEntries(ids.map((id) => [id, 'failed' as const])) }));
        setReasons((r) => ({ ...r, ...Object.fromEntries(ids.map((id) => [id, message])) }));
        setError(message);
      }
    },
    [roomId, alive, setStatus],
  );

  // Opening: follow the progress, load the lines, then write every product that has none.
  const opened = useRef(false);
  useEffect(() => {
    const stop = onScriptProgress((raw) => {
      const p = progressPayload(raw);
      if (!p || p.roomId !== roomId || !alive()) return;
      lastProgress.current = Date.now();
      if (p.error) {
        setStatus((s) => ({ ...s, [p.productId]: 'failed' }));
        setReasons((r) => ({ ...r, [p.productId]: p.error }));
      } else {
        setStatus((s) => without(s, [p.productId]));
      }
      if (p.ended && waiting.current.length > 0) {
        const again = askAgain(
          waiting.current.filter((id) => id !== p.productId),
          statusRef.current,
        );
        waiting.current = [];
        void request(again, lengthRef.current);
      }
      load().then(
        ({ scripts: s, latest }) => alive() && latest && setScripts(s),
        (err) => alive() && setError(errorMessage(err)),
      );
    });
    if (!opened.current) {
      opened.current = true;
      load().then(
        ({ scripts: s, latest }) => {
          if (!alive()) return;
          if (latest) setScripts(s);
          void request(
            products.filter((p) => (s[p.id]?.length ?? 0) === 0).map((p) => p.id),
            length,
          );
        },
        (err) => alive() && setError(errorMessage(err)),
      );
    }
    return stop;
    // Opening happens once per room; the step is keyed by room and step.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const busy = Object.values(status).includes('generating');

  // The fallback while something is being written: new lines settle a product.
  useEffect(() => {
    if (!busy) return;
    const timer = window.setInterval(() => {
      load().then(
        ({ scripts: s, latest }) => {
          if (!alive() || !latest) return;
          setScripts(s);
          const done = settledByPoll(statusRef.current, signatures.current, s);
          if (done.length) setStatus((st) => without(st, done.filter((id) => st[id] === 'generating')));
          // A job's end that went unseen (no progress for a whole poll): those still waiting
          // are asked for again (refused again while a job still runs).
          if (Date.now() - lastProgress.current < scriptPollMs) return;
          const again = askAgain(
            waiting.current.filter((id) => !done.includes(id)),
            statusRef.current,
          );
          waiting.current = [];
          void request(again, lengthRef.current);
        },
        () => {},
      );
    }, scriptPollMs);
    return () => window.clearInterval(timer);
  }, [busy, load, alive, setScripts, setStatus, request]);

  const productIds = useMemo(() => products.map((p) => p.id), [products]);
  const summary = scriptsSummary(productIds, scripts ?? {});
  const current = products.find((p) => p.id === selected) ?? products[0];
  const stored = (id: string): DraftLine[] => (scripts?.[id] ?? []).map((l) => ({ type: l.type, text: l.text }));
  const lines: DraftLine[] = current ? (drafts[current.id] ?? stored(current.id)) : [];
  const hasDraft = Object.keys(drafts).length > 0;
  // The products whose draft differs from their stored lines: their edits are unsaved.
  const changed = new Set(Object.entries(drafts).filter(([id, d]) => !sameValue(d, stored(id))).map(([id]) => id));
  const shownChanged = current !== undefined && changed.has(current.id);
  useReportUnsaved(changed.size > 0, onUnsaved);
  const canGoOn = products.length > 0 && products.every((p) => (scripts?.[p.id]?.length ?? 0) > 0) && !busy && !hasDraft;
  const failed = (err: unknown) => setError(errorMessage(err));

  // A click asks once: from then the products it names are being written, and their buttons wait.
  const { run: generate } = useAction(request, failed);

  // One line played at a time, from the click until it has been heard.
  const { run: play } = useAction(async (i: number) => {
    const l = lines[i];
    if (!current || !l || l.text.trim() === '') return;
    setPlaying({ productId: current.id, index: i });
    try {
      const { durationMs } = await ServerApi.ttsPreview({
        text: l.text,
        type: l.type,
        ...previewRequest({ voice: '', ttsPreset: '', ttsStyle: '' }),
      });
      await untilHeard(durationMs, l.text);
    } finally {
      if (alive()) setPlaying(null);
    }
  }, failed);

  const saveOne = async (productId: string, draft: DraftLine[]) => {
    const saved = await RoomApi.setScript(roomId, productId, cleanDraft(draft));
    if (!alive()) return;
    setScripts({ ...scriptsRef.current, [productId]: saved });
    setDrafts((d) => without(d, [productId]));
  };

  // One save at a time: the shown product's draft (the step stays), or every draft, after which
  // the step goes on to the rooms.
  const { busy: saving, run: save } = useAction(
    async (every: boolean) => {
      if (every) {
        for (const [id, draft] of Object.entries(drafts)) await saveOne(id, draft);
        if (alive()) navigate('/rooms');
        return true;
      }
      const draft = current ? drafts[current.id] : undefined;
      if (!current || !draft) return false;
      await saveOne(current.id, draft);
      if (!alive()) return false;
      setEditing(null);
      setError('');
      return false;
    },
    failed,
    { leaves: (wentOn) => wentOn },
  );

  if (products.length === 0) {
    return (
      <Card>
        <EmptyNote>
          这个直播间还没有商品。<Link to={stepPath(roomId, 'products')}>回到「选择商品」</Link>
        </EmptyNote>
      </Card>
    );
  }

  const changeDraft = (fn: (ls: DraftLine[]) => DraftLine[]) => {
    if (!current) return;
    setDrafts((d) => ({ ...d, [current.id]: fn(d[current.id] ?? stored(current.id)) }));
  };

  return (
    <>
      {error ? <ErrorNote message={error} /> : null}
      <Card className="qn-wz-progress">
        <div className="qn-wz-progress__text">{progressText(summary.done, products.length, summary.lines)}</div>
        <div
          className="qn-wz-bar"
          role="progressbar"
          aria-label="话术生成进度"
          aria-valuemin={0}
          aria-valuemax={products.length}
          aria-valuenow={summary.done}
        >
          <span style={{ width: `${(summary.done / products.length) * 100}%` }} />
        </div>
        <div className="qn-wz-length">
          <SelectField
            ariaLabel="话术长度"
            options={scriptLengths}
            value={length}
            onChange={(value) => {
              const v = value as ScriptLength;
              setLength(v);
              writeScriptLength(storage(), roomId, v);
            }}
          />
        </div>
        <Button disabled={busy} onClick={() => void generate(productIds, length)}>
          全部重新生成
        </Button>
      </Card>
      <div className="qn-wz-two">
        <Card aria-label="商品话术状态" className="qn-wz-side">
          <ol className="qn-wz-plist" aria-label="本场商品">
            {products.map((p, i) => {
              const st = status[p.id];
              return (
                <li key={p.id}>
                  <button
                    type="button"
                    className={cx('qn-wz-prow', p.id === current?.id && 'is-selected')}
                    aria-pressed={p.id === current?.id}
                    onClick={() => {
                      setSelected(p.id);
                      setEditing(null);
                    }}
                  >
                    <span className="qn-wz-prow__title">
                      {two(i + 1)} {p.title}
                    </span>
                    <span className={cx('qn-wz-prow__status', st === 'failed' && 'is-failed')}>
                      {lineStatusText(st, scripts?.[p.id]?.length ?? 0)}
                      {changed.has(p.id) ? <span className="qn-wz-prow__unsaved">{` · ${unsavedText}`}</span> : null}
                    </span>
                  </button>
                  {st === 'failed' ? (
                    <Button
                      size="sm"
                      aria-label={`重试 ${p.title}`}
                      disabled={busy}
                      title={busy ? '正在生成其它商品,完成后再重试' : reasons[p.id]}
                      onClick={() => void generate([p.id], length)}
                    >
                      重试
                    </Button>
                  ) : null}
                </li>
              );
            })}
          </ol>
        </Card>
        {current ? (
          <Card aria-label="话术内容" className="qn-wz-wide">
            <div className="qn-wz-toolbar">
              <div>
                <h2 className="qn-wz-h2">{current.title}</h2>
                <div className="qn-muted">
                  {lines.length} 句{reasons[current.id] ? ` · 上次生成失败:${reasons[current.id]}` : ''}
                </div>
              </div>
              <div className="qn-wz-row">
                <Button disabled={busy} onClick={() => void generate([current.id], length)}>
                  重新生成本商品
                </Button>
                <Button
                  onClick={() => {
                    changeDraft((ls) => [...ls, { type: '卖点', text: '' }]);
                    setEditing(lines.length);
                  }}
                >
                  + 添加一句
                </Button>
              </div>
            </div>
            {status[current.id] === 'generating' && lines.length === 0 ? (
              <EmptyNote>正在生成这个商品的话术…</EmptyNote>
            ) : (
              <ol className="qn-wz-lines" aria-label={`话术 · ${current.title}`}>
                {lines.map((l, i) => {
                  const n = i + 1;
                  const plays = playing?.productId === current.id && playing.index === i;
                  return (
                    <li key={i}>
                      <span className="qn-wz-num">{two(n)}</span>
                      <Badge>{l.type || '话术'}</Badge>
                      <span className="qn-wz-lines__text">
                        {editing === i ? (
                          <TextField
                            autoFocus
                            value={l.text}
                            ariaLabel={`第 ${n} 句话术`}
                            onChange={(text) => changeDraft((ls) => ls.map((x, j) => (j === i ? { ...x, text } : x)))}
                          />
                        ) : (
                          l.text
                        )}
                      </span>
                      <Button
                        size="sm"
                        variant="ghost"
                        aria-label={plays ? `正在播放第 ${n} 句` : `试听第 ${n} 句`}
                        disabled={playing !== null || l.text.trim() === ''}
                        onClick={() => void play(i)}
                      >
                        <Icon name={plays ? 'wave' : 'play'} size={16} />
                      </Button>
                      <Button
                        size="sm"
                        variant="ghost"
                        aria-label={`编辑第 ${n} 句`}
                        onClick={() => {
                          changeDraft((ls) => ls);
                          setEditing(i);
                        }}
                      >
                        编辑
                      </Button>
                      <Button
                        size="sm"
                        variant="danger"
                        aria-label={`删除第 ${n} 句`}
                        onClick={() => {
                          changeDraft((ls) => ls.filter((_, j) => j !== i));
                          setEditing(null);
                        }}
                      >
                        删除
                      </Button>
                    </li>
                  );
                })}
              </ol>
            )}
            {drafts[current.id] ? (
              <SaveBar unsaved={shownChanged} className="qn-wz-row">
                <Button
                  onClick={() => {
                    setDrafts((d) => without(d, [current.id]));
                    setEditing(null);
                  }}
                >
                  放弃修改
                </Button>
                <Button variant="primary" disabled={saving} onClick={() => void save(false)}>
                  {savingText(saving, '保存修改')}
                </Button>
              </SaveBar>
            ) : null}
            <p className="qn-muted qn-wz-note">价格和数字会自动转成口语读法,例如「¥89」读作「八十九块」。</p>
          </Card>
        ) : null}
      </div>
      {/* The shown product's own save is the one kept in view for its edits; the footer's, which
          saves every product's, for those of the others. */}
      <WizardFooter back={<Button onClick={() => navigate(stepPath(roomId, 'products'))}>上一步</Button>} unsaved={changed.size > 0 && !shownChanged}>
        <Button aria-label={backSaveText(creating)} disabled={saving} onClick={() => void save(true)}>
          {savingText(saving, backSaveText(creating))}
        </Button>
        <Button variant="primary" aria-label="下一步:选择虚拟主播" disabled={!canGoOn} onClick={() => navigate(stepPath(roomId, 'host'))}>
          下一步:选择虚拟主播
        </Button>
      </WizardFooter>
    </>
  );
}
