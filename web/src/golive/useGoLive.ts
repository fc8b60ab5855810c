// The go-live page's requests for one room: its records, devices and voices read at opening, the
// pre-live check (again on every change of what it checks, when no room is live), the test
// sentence, the armed auto-stop and the start. The fields fold in ./fold; the page is made anew
// for each room, so nothing of the last room's (nor an answer still on its way) reaches this one.
import { useCallback, useEffect, useMemo, useReducer } from 'react';
import { useNavigate } from 'react-router';
import { RoomApi, ServerApi, errorMessage } from '../api';
import { useAction, useAlive, useLatestGate } from '../kit';
import { liveStore, useLive } from '../live/store';
import { fetchSpeechOptions, untilHeard } from '../tone';
import type { PreflightRequest, PreflightResult } from '../types';
import { foldGoLive, goLiveView, initialGoLive } from './fold';
import { canStart as canStartOf, startBody, testFailureText, testSentence, warningsToConfirm, type Output } from './rules';

const companionKey = 'qn.start.companionMic';
const voiceKey = (id: string) => `qn.start.voice.${id}`;

function readStored(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? '';
  } catch {
    return '';
  }
}
function writeStored(key: string, value: string) {
  try {
    if (value === '') window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // not kept
  }
}

export function useGoLive(id: string) {
  const navigate = useNavigate();
  const current = useLive((s) => s.current);
  const [fields, dispatch] = useReducer(foldGoLive, undefined, () => initialGoLive(readStored(companionKey), Date.now()));
  const view = useMemo(() => goLiveView(fields, id, current), [fields, id, current]);
  const alive = useAlive();
  // Checks are numbered: only the newest one's answer is shown, and none once the page has gone.
  const checks = useLatestGate();
  const { output, voiceOverride } = fields;
  const { anyLive, liveHere, selectedDeviceId, companionConfirmed, hours } = view;

  useEffect(() => {
    void liveStore.getState().refreshCurrent();
    let live = true;
    Promise.all([RoomApi.get(id), ServerApi.listRules()]).then(
      ([room, rules]) => live && dispatch({ type: 'room', room, rules: rules ?? [] }),
      (err) => live && dispatch({ type: 'roomFailed', message: errorMessage(err) }),
    );
    Promise.all([ServerApi.audioDevices(), ServerApi.audioSetup()]).then(
      ([devices, setup]) => live && dispatch({ type: 'audio', devices: devices ?? [], setup: setup ?? null }),
      (err) => live && dispatch({ type: 'audioFailed', message: errorMessage(err) }),
    );
    fetchSpeechOptions().then(
      (o) => live && dispatch({ type: 'voices', voices: (o.voices ?? []).map((v) => ({ id: v.id, label: v.label ?? v.id })) }),
      () => live && dispatch({ type: 'voices', voices: [] }),
    );
    return () => {
      live = false;
    };
  }, [id]);

  // Defaults, once everything is here.
  const { defaultsApplied, room, audio, voices } = fields;
  useEffect(() => {
    if (defaultsApplied || !room || !audio || !voices) return;
    dispatch({ type: 'defaults', storedVoice: readStored(voiceKey(room.id)) });
  }, [defaultsApplied, room, audio, voices]);

  const preflight = useCallback(
    async (play: boolean): Promise<PreflightResult | undefined> => {
      const ticket = checks.next();
      dispatch({ type: 'checking' });
      const body: PreflightRequest = { output, deviceId: selectedDeviceId, ...(voiceOverride !== '' ? { voice: voiceOverride } : {}) };
      try {
        const answer = await RoomApi.preflight(id, body, { play });
        if (!checks.isLatest(ticket)) return undefined;
        dispatch({ type: 'checked', answer });
        return answer;
      } catch (err) {
        if (checks.isLatest(ticket)) dispatch({ type: 'checkFailed', message: errorMessage(err) });
        return undefined;
      }
    },
    [id, output, selectedDeviceId, voiceOverride, checks],
  );

  // The automatic check: after the defaults, on every change of the request, when no room is live.
  useEffect(() => {
    if (!defaultsApplied || anyLive) return;
    dispatch({ type: 'warnings', warnings: null });
    void preflight(false);
  }, [defaultsApplied, anyLive, preflight]);

  // The armed auto-stop of this room's broadcast.
  useEffect(() => {
    if (!liveHere) return;
    let live = true;
    RoomApi.autoStop().then(
      (p) => live && dispatch({ type: 'autoStop', at: p && p.roomId === id ? p.stopAt : 0 }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [liveHere, id]);

  useEffect(() => {
    if (hours <= 0 && !liveHere) return;
    dispatch({ type: 'tick', now: Date.now() });
    const t = window.setInterval(() => dispatch({ type: 'tick', now: Date.now() }), 30_000);
    return () => window.clearInterval(t);
  }, [hours, liveHere]);

  const failed = (err: unknown) => dispatch({ type: 'pageError', message: errorMessage(err) });
  // A start runs once at a time, from the click (or the confirmation of its warnings) until its
  // answer; one that went through leaves for the console, and the control stays busy until then.
  const { busy: starting, run: start } = useAction(
    async (confirmed: boolean) => {
      dispatch({ type: 'pageError', message: '' });
      if (!confirmed) {
        const answer = await preflight(false);
        if (!alive() || !answer || answer.checks.some((c) => c.level === 'fail')) return false;
        const warnings = warningsToConfirm(answer.checks, output, companionConfirmed);
        if (warnings.length > 0) {
          dispatch({ type: 'warnings', warnings });
          return false;
        }
      }
      dispatch({ type: 'warnings', warnings: null });
      await RoomApi.start(id, startBody(output, selectedDeviceId, voiceOverride, hours));
      writeStored(voiceKey(id), voiceOverride);
      await liveStore.getState().refreshCurrent();
      if (alive()) navigate(`/rooms/${encodeURIComponent(id)}/live`);
      return true;
    },
    failed,
    { leaves: (started) => started },
  );

  // One test sentence at a time, from the click until it has been heard.
  const { busy: testPlaying, run: playTest } = useAction(async () => {
    dispatch({ type: 'pageError', message: '' });
    const answer = await preflight(true);
    if (!alive() || !answer) return;
    if (answer.played) await untilHeard(answer.durationMs, testSentence);
    else dispatch({ type: 'pageError', message: testFailureText(answer.checks) });
  });

  return {
    fields,
    view,
    current,
    canStart: canStartOf({ roomLoaded: !!room, defaultsApplied, anyLive, starting, checking: fields.checking, list: view.list }),
    starting,
    testPlaying,
    start: (confirmed: boolean) => void start(confirmed),
    playTest: () => void playTest(),
    recheck: () => void preflight(false),
    setOutput: (value: Output) => dispatch({ type: 'output', output: value }),
    setPcDevice: (deviceId: string) => dispatch({ type: 'pcDevice', id: deviceId }),
    setPhoneDevice: (deviceId: string) => dispatch({ type: 'phoneDevice', id: deviceId }),
    setVoice: (voice: string) => dispatch({ type: 'voice', voice }),
    setMaxHours: (value: string) => dispatch({ type: 'maxHours', hours: value }),
    // The user has set the live companion's microphone to the chosen virtual device.
    confirmCompanion: () => {
      writeStored(companionKey, fields.pcDeviceId);
      dispatch({ type: 'companionConfirmed' });
    },
    cancelWarnings: () => dispatch({ type: 'warnings', warnings: null }),
  };
}

export type GoLive = ReturnType<typeof useGoLive>;
