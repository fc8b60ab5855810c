// The live console's requests for the room of its route: the room, the hosts, the devices and
// the pause between sentences read at opening, the session on air, the controls (pause, resume,
// focus, stop; one at a time), inserted lines followed until they are heard or fail, and the
// pause's change. The fields fold in ./fold.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import { useNavigate } from 'react-router';
import { RoomApi, ServerApi, errorMessage } from '../api';
import { useAction, useAlive } from '../kit';
import { drawLiveNow, liveStore, useLive } from '../live/store';
import type { InteractionEvent } from '../types';
import { foldConsole, initialConsole } from './fold';
import { emptyInsertWatch, insertEvent, insertSent, type InsertWatch } from './inserts';
import { askFor, askHoldMs } from './marked';

export function useLiveConsole(id: string) {
  const navigate = useNavigate();
  const current = useLive((s) => s.current);
  const heard = useLive((s) => s.heardProductId);
  const heardAt = useLive((s) => s.heardAtState);
  const [fields, dispatch] = useReducer(foldConsole, initialConsole);
  const alive = useAlive();
  const failed = (err: unknown) => dispatch({ type: 'actionError', message: errorMessage(err) });

  useEffect(() => {
    void liveStore.getState().refreshCurrent();
    ServerApi.getConfig().then(
      (c) => alive() && dispatch({ type: 'gap', ms: typeof c?.segmentGapMs === 'number' ? c.segmentGapMs : 0 }),
      () => {},
    );
  }, [alive]);

  useEffect(() => {
    let live = true;
    dispatch({ type: 'opened' });
    RoomApi.get(id).then(
      (room) => live && dispatch({ type: 'room', room }),
      (err) => live && dispatch({ type: 'roomFailed', message: errorMessage(err) }),
    );
    ServerApi.listRules().then(
      (rules) => live && dispatch({ type: 'rules', rules: rules ?? [] }),
      () => {},
    );
    ServerApi.audioDevices().then(
      (devices) => live && dispatch({ type: 'devices', devices: devices ?? [] }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [id]);

  const state = current?.state ?? 'idle';
  const liveHere = current?.roomId === id && (state === 'running' || state === 'preparing');
  const sessionId = current?.sessionId ?? '';

  useEffect(() => {
    if (!liveHere || !sessionId) return;
    let live = true;
    RoomApi.sessions(id).then(
      (list) => live && dispatch({ type: 'liveSession', session: (list ?? []).find((s) => s.id === sessionId) ?? null }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [liveHere, sessionId, id]);

  useEffect(() => {
    dispatch({ type: 'heard', heard, heardAt, liveHere, now: Date.now() });
  }, [heard, heardAt, liveHere]);
  // The ask's hold runs out even while nothing at all is heard.
  const { ask, room, insertText } = fields;
  useEffect(() => {
    if (!ask) return;
    const timer = window.setTimeout(() => dispatch({ type: 'askDropped', ask }), Math.max(0, ask.at + askHoldMs - Date.now()));
    return () => window.clearTimeout(timer);
  }, [ask]);

  useEffect(() => {
    if (liveHere && room) dispatch({ type: 'sawLive' });
  }, [liveHere, room]);

  // One control request at a time (pause, resume, focus, stop): busy from the click until the
  // answer; a second click meanwhile does nothing.
  const { busy, run: runControl } = useAction((work: () => Promise<void>) => work(), failed);
  const control = (request: () => Promise<unknown>) =>
    void runControl(async () => {
      await request();
      if (!alive()) return;
      dispatch({ type: 'controlled' });
      await liveStore.getState().refreshCurrent();
      drawLiveNow();
    });

  const stop = () =>
    void runControl(async () => {
      try {
        await RoomApi.stop(id);
      } catch (err) {
        if (alive()) dispatch({ type: 'confirmStop', asked: false });
        throw err;
      }
      await liveStore.getState().refreshCurrent();
      if (alive()) navigate('/rooms');
    });

  const focus = (productId: string) =>
    void runControl(async () => {
      const { heardProductId, statesTold } = liveStore.getState();
      const mine = heardProductId === productId ? null : askFor(productId, Date.now(), statesTold);
      dispatch({ type: 'asked', ask: mine });
      try {
        await RoomApi.focus(productId);
      } catch (err) {
        if (alive()) dispatch({ type: 'askDropped', ask: mine });
        throw err;
      }
      if (!alive()) return;
      dispatch({ type: 'focused', ask: mine });
      await liveStore.getState().refreshCurrent();
      drawLiveNow();
    });

  // Inserted lines: sent one at a time, followed by the id the server answers with; a line that
  // then cannot be spoken comes back into the box (unless something new was typed there) with the
  // failure beside it. The watch changes with live events the page does not draw: it is no field.
  const watch = useRef<InsertWatch>(emptyInsertWatch);
  useEffect(
    () =>
      liveStore.getState().onLiveEvent((event) => {
        const step = insertEvent(watch.current, event);
        watch.current = step.watch;
        if (step.failed.length > 0 && alive()) dispatch({ type: 'insertFailed', failed: step.failed });
      }),
    [alive],
  );
  const { busy: inserting, run: insert } = useAction(async (kind: InteractionEvent['kind']) => {
    const text = insertText.trim();
    if (text === '') return;
    const body: InteractionEvent = { kind, text };
    const answer = await ServerApi.sendInteraction(body);
    // What the server said of the line before this answer came is in the watch already.
    const step = insertSent(watch.current, typeof answer?.insertId === 'string' ? answer.insertId : '', text);
    watch.current = step.watch;
    if (!alive()) return;
    dispatch({ type: 'inserted', failed: step.failed });
  }, failed);

  const changeGap = useCallback(
    async (value: number) => {
      dispatch({ type: 'gap', ms: value });
      try {
        const config = await ServerApi.getConfig();
        const { cloudVoiceClone: _unused, ...rest } = config;
        void _unused;
        await ServerApi.saveConfig({ ...rest, segmentGapMs: value });
      } catch (err) {
        if (alive()) dispatch({ type: 'actionError', message: errorMessage(err) });
      }
    },
    [alive],
  );
  // Handed to the cards drawn only when their own inputs change: the same functions all along.
  const setInsertText = useCallback((text: string) => dispatch({ type: 'insertText', text }), []);
  const setActionError = useCallback((message: string) => dispatch({ type: 'actionError', message }), []);

  return {
    fields,
    current,
    heard,
    state,
    liveHere,
    sessionId,
    busy,
    inserting,
    pause: () => control(RoomApi.pause),
    resume: () => control(RoomApi.resume),
    stop,
    focus,
    askStop: (asked: boolean) => dispatch({ type: 'confirmStop', asked }),
    insert,
    setInsertText,
    setActionError,
    changeGap,
  };
}

export type LiveConsole = ReturnType<typeof useLiveConsole>;
