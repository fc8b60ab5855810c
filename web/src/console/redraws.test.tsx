// @vitest-environment jsdom
// What the live console draws again while a room speaks: each sentence moves the sentence, the
// queue, the time last spoken and the log; only the widgets that show one of them are drawn again.
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { Profiler, type ComponentProps, type ReactElement } from 'react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HealthPanel, HealthPill } from '../alerts/widgets';
import { RoomApi, ServerApi } from '../api';
import { initialFields, logLimit } from '../live/fold';
import { liveStore, useLive, type LiveState } from '../live/store';
import { renderThemed } from '../testing/render';
import { session, summary } from '../testing/records';
import type { RoomDetail } from '../types';
import { secondPulseDelay } from '../kit/usePulse';
import { elapsedText, EventLogPanel, LiveConsolePage, NowSpeakingPanel } from './LiveConsolePage';

// The kit's library fields and the record card, counted each time they are drawn.
const drawn = vi.hoisted(() => ({ select: 0, textarea: 0, record: 0 }));
vi.mock('../kit', async (importOriginal) => {
  const kit = await importOriginal<typeof import('../kit')>();
  return {
    ...kit,
    SelectField: (props: ComponentProps<typeof kit.SelectField>) => {
      drawn.select++;
      return <kit.SelectField {...props} />;
    },
    TextAreaField: (props: ComponentProps<typeof kit.TextAreaField>) => {
      drawn.textarea++;
      return <kit.TextAreaField {...props} />;
    },
  };
});

// The record card reads the session's record itself: here it only counts its draws.
vi.mock('./LiveRecordCard', () => ({
  LiveRecordCard: ({ sessionId }: { sessionId: string }) => {
    drawn.record++;
    return <section aria-label="本场记录">{sessionId}</section>;
  },
}));

// What the page's readers of the live store see (they see a change on the page's next beat).
function Seen() {
  return <output data-testid="seen">{useLive((s) => s.currentSentence)}</output>;
}

const running: Partial<LiveState> = {
  ...initialFields,
  connected: true,
  disconnectedSince: 0,
  state: 'running',
  current: { state: 'running', roomId: 'r1', sessionId: 's1', productId: 'p1', hostId: 'h1', paused: false, startedAt: 1, sentences: 3, health: { level: 'ok', code: '', message: '', since: 0 }, broadcast: null },
};

let spoken = 0;
// One sentence as the store folds it: its text, the queue, the time last spoken, a log line.
async function speak(over: Partial<LiveState> = {}) {
  spoken++;
  const text = `第 ${spoken} 句`;
  act(() =>
    liveStore.setState((s) => ({
      currentSentence: text,
      queueSize: spoken % 3,
      lastSpokenAt: Date.now(),
      log: [...s.log.slice(-(logLimit - 1)), `12:00:00 [speaking.sentence] ${text}`],
      ...over,
    })),
  );
  await waitFor(() => expect(screen.getByTestId('seen').textContent).toBe(text));
}

function counted(ui: ReactElement) {
  const renders = { n: 0 };
  renderThemed(
    <MemoryRouter>
      <Seen />
      <Profiler id="counted" onRender={() => renders.n++}>
        {ui}
      </Profiler>
    </MemoryRouter>,
  );
  return renders;
}

const products = [{ id: 'p1', title: '保温杯' }];
const fullLog = Array.from({ length: logLimit }, (_, i) => `12:00:00 [log] 第 ${i} 行`);

beforeEach(async () => {
  act(() => liveStore.setState({ ...running, log: fullLog }));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  act(() => liveStore.setState({ ...initialFields, connected: false }));
});

describe('a sentence spoken draws again', () => {
  it.each([
    ['the health panel', () => <HealthPanel />, false],
    ['the health pill', () => <HealthPill to="/rooms/r1/live" />, false],
    ['the event log, closed (the log at its cap)', () => <EventLogPanel products={products} />, false],
    ['what is being said', () => <NowSpeakingPanel paused={false} sentences={3} />, true],
  ] as const)('%s', async (_name, ui, redrawn) => {
    const renders = counted(ui());
    await speak();
    const first = renders.n;
    for (let i = 0; i < 3; i++) await speak();
    if (redrawn) expect(renders.n).toBeGreaterThan(first);
    else expect(renders.n).toBe(first);
  });

  it('the health panel and pill, once the alerts change', async () => {
    const renders = counted(
      <>
        <HealthPanel />
        <HealthPill to="/rooms/r1/live" />
      </>,
    );
    await speak();
    const first = renders.n;
    await speak({ errors: [{ at: Date.now(), message: '语音合成失败' }] });
    expect(renders.n).toBeGreaterThan(first);
    expect(screen.getAllByText('最近错误:语音合成失败').length).toBeGreaterThan(0);
  });

  it('the event log, open: every line', async () => {
    act(() => liveStore.setState({ log: fullLog.slice(0, 3) }));
    const renders = counted(<EventLogPanel products={products} />);
    fireEvent.click(screen.getByText('事件日志(3)'));
    await speak();
    const first = renders.n;
    await speak();
    expect(renders.n).toBeGreaterThan(first);
    expect(screen.getByRole('cell', { name: `第 ${spoken} 句` })).toBeTruthy();
  });
});

describe('a new snapshot of the live loop (a product switch)', () => {
  it('draws the products again, not the output, insert, record and comments cards', async () => {
    const room: RoomDetail = {
      ...summary({ id: 'r1', name: '晚场', hostIds: ['h1'] }),
      products: ['p1', 'p2'].map((id) => ({ id, title: `商品${id}`, sellingPoints: '', price: '9', notes: '', image: '', isFocus: false })),
    };
    vi.spyOn(RoomApi, 'get').mockResolvedValue(room);
    vi.spyOn(RoomApi, 'sessions').mockResolvedValue([session({ id: 's1', roomId: 'r1', status: 'live', output: 'phone' })]);
    vi.spyOn(ServerApi, 'listRules').mockResolvedValue([]);
    vi.spyOn(ServerApi, 'audioDevices').mockResolvedValue([]);
    vi.spyOn(ServerApi, 'getConfig').mockResolvedValue({ segmentGapMs: 400 } as Awaited<ReturnType<typeof ServerApi.getConfig>>);
    renderThemed(
      <MemoryRouter initialEntries={['/rooms/r1/live']}>
        <Seen />
        <Routes>
          <Route path="/rooms/:id/live" element={<LiveConsolePage />} />
        </Routes>
      </MemoryRouter>,
    );
    const row = (id: string) => document.querySelector(`[data-product="${id}"]`) as HTMLElement;
    await waitFor(() => expect(within(row('p1')).getByText('讲解中')).toBeTruthy());
    await waitFor(() => expect(screen.getByText('手机 · 系统默认')).toBeTruthy());
    expect(screen.getByRole('region', { name: '本场记录' }).textContent).toBe('s1');
    await speak();
    const before = { ...drawn };
    await speak({ current: { ...running.current!, productId: 'p2', sentences: 9 }, heardProductId: 'p2' });
    await waitFor(() => expect(within(row('p2')).getByText('讲解中')).toBeTruthy());
    expect(screen.getByText('本场已播 9 条', { exact: false })).toBeTruthy();
    expect(drawn).toEqual(before);
  });
});

describe('drawn in one frame, where the window is drawn in software', () => {
  const origin = 1_700_000_000_400;
  it('the live dot steps exactly when the elapsed time moves', () => {
    let last = { pulse: secondPulseDelay(origin, origin), elapsed: elapsedText(0) };
    for (let t = origin; t < origin + 5000; t += 50) {
      const now = { pulse: secondPulseDelay(t, origin), elapsed: elapsedText((t - origin) / 1000) };
      expect(now.pulse !== last.pulse).toBe(now.elapsed !== last.elapsed);
      last = now;
    }
  });
});
