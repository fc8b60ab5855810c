// The scripts step's requests: the language model on the server writes every product's lines,
// one product after another; the step asks for that with one request, follows the
// "script.progress" events, polls while something is being written, and plays, edits and saves
// lines. The fields fold in ./scriptsFold, at once for each event (events that come together, a
// product written and then the job's last one, see each other's changes before the step draws).
import { useCallback, useEffect, useMemo, useRef } from 'react';
import { ApiError, errorMessage, RoomApi, ServerApi } from '../api';
import { useAction, useAlive, useFold, useLatestGate } from '../kit';
import { onScriptProgress } from '../live/store';
import { previewRequest, untilHeard } from '../tone';
import type { RoomProductView } from '../types';
import { useReportUnsaved, useStepNavigate } from './common';
import { cleanDraft, jobEnded, readScriptLength, stepPath, writeScriptLength, alreadyRunning, type DraftLine, type ScriptLength, type StepId } from './rules';
import { foldScripts, initialScripts, scriptPollMs, scriptsView, type Scripts, type ScriptsEvent } from './scriptsFold';

const storage = (): Storage | undefined => {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
};

function progressPayload(p: unknown): { roomId: string; productId: string; error: string; ended: boolean } | null {
  if (!p || typeof p !== 'object') return null;
  const { roomId, productId, error } = p as Record<string, unknown>;
  if (typeof roomId !== 'string' || typeof productId !== 'string') return null;
  return { roomId, productId, error: typeof error === 'string' ? error : '', ended: jobEnded(p as Record<string, unknown>) };
}

export function useScriptsStep(roomId: string, products: readonly RoomProductView[], creating: boolean, onUnsaved: ((unsaved: boolean) => void) | undefined) {
  const navigate = useStepNavigate(creating);
  const alive = useAlive();
  const { fields, latest, apply } = useFold(foldScripts, () => initialScripts(products[0]?.id ?? '', readScriptLength(storage(), roomId)));
  const view = useMemo(() => scriptsView(fields, products), [fields, products]);
  const { current, lines, busy, changed } = view;
  const failed = (err: unknown) => apply({ type: 'error', message: errorMessage(err) });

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
      apply({ type: 'asked', ids });
      try {
        await RoomApi.generate(roomId, { productIds: ids, length: len });
      } catch (err) {
        if (!alive()) return;
        const message = errorMessage(err);
        apply({ type: 'askFailed', ids, message, refused: (err instanceof ApiError && err.status === 409) || alreadyRunning(message) });
      }
    },
    [roomId, alive, apply],
  );
  // What a fold says to ask for again, at the length chosen now.
  const askAgain = useCallback((ids: string[] | null) => ids && void request(ids, latest().length), [request, latest]);

  // Opening: follow the progress, load the lines, then write every product that has none. The
  // step opens once per room: it is keyed by room and step.
  const opened = useRef(false);
  useEffect(() => {
    const opening = latest();
    const stop = onScriptProgress((raw) => {
      const p = progressPayload(raw);
      if (!p || p.roomId !== roomId || !alive()) return;
      askAgain(apply({ type: 'progress', productId: p.productId, error: p.error, ended: p.ended, now: Date.now() }).ask);
      load().then(
        ({ scripts, latest: newest }) => alive() && newest && apply({ type: 'read', scripts }),
        (err) => alive() && failed(err),
      );
    });
    if (!opened.current) {
      opened.current = true;
      load().then(
        ({ scripts, latest: newest }) => {
          if (!alive()) return;
          if (newest) apply({ type: 'read', scripts });
          void request(
            products.filter((p) => (scripts[p.id]?.length ?? 0) === 0).map((p) => p.id),
            opening.length,
          );
        },
        (err) => alive() && failed(err),
      );
    }
    return stop;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The fallback while something is being written: new lines settle a product.
  useEffect(() => {
    if (!busy) return;
    const timer = window.setInterval(() => {
      load().then(
        ({ scripts, latest: newest }) => {
          if (!alive() || !newest) return;
          askAgain(apply({ type: 'polled', scripts, now: Date.now() }).ask);
        },
        () => {},
      );
    }, scriptPollMs);
    return () => window.clearInterval(timer);
  }, [busy, load, alive, apply, askAgain]);

  useReportUnsaved(changed.size > 0, onUnsaved);

  // A click asks once: from then the products it names are being written, and their buttons wait.
  const { run: generate } = useAction(request, failed);

  // One line played at a time, from the click until it has been heard.
  const { run: play } = useAction(async (i: number) => {
    const l = lines[i];
    if (!current || !l || l.text.trim() === '') return;
    apply({ type: 'playing', at: { productId: current.id, index: i } });
    try {
      const { durationMs } = await ServerApi.ttsPreview({
        text: l.text,
        type: l.type,
        ...previewRequest({ voice: '', ttsPreset: '', ttsStyle: '' }),
      });
      await untilHeard(durationMs, l.text);
    } finally {
      if (alive()) apply({ type: 'playing', at: null });
    }
  }, failed);

  const saveOne = async (productId: string, draft: DraftLine[]) => {
    const saved = await RoomApi.setScript(roomId, productId, cleanDraft(draft));
    if (!alive()) return;
    apply({ type: 'saved', productId, lines: saved });
  };

  // One save at a time: the shown product's draft (the step stays), or every draft, after which
  // the step goes on to the rooms.
  const { drafts } = fields;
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
      apply({ type: 'savedShown' });
      return false;
    },
    failed,
    { leaves: (wentOn) => wentOn },
  );

  // An edit of the shown product's lines.
  const edit = (event: (productId: string) => ScriptsEvent) => {
    if (current) apply(event(current.id));
  };
  return {
    fields,
    view,
    saving,
    generate: (ids: string[]) => void generate(ids, fields.length),
    play: (i: number) => void play(i),
    save: (every: boolean) => void save(every),
    goTo: (step: StepId) => navigate(stepPath(roomId, step)),
    setLength: (length: ScriptLength) => {
      apply({ type: 'length', length });
      writeScriptLength(storage(), roomId, length);
    },
    select: (productId: string) => apply({ type: 'select', productId }),
    addLine: () => edit((productId) => ({ type: 'addLine', productId })),
    editLine: (index: number) => edit((productId) => ({ type: 'editLine', productId, index })),
    lineText: (index: number, text: string) => edit((productId) => ({ type: 'lineText', productId, index, text })),
    deleteLine: (index: number) => edit((productId) => ({ type: 'deleteLine', productId, index })),
    discard: () => edit((productId) => ({ type: 'discard', productId })),
  };
}

export type ScriptsStep = ReturnType<typeof useScriptsStep>;
