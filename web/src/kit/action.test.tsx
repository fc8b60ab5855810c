// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { latestGate, serialQueue, useAction, useAlive, useRead, type ActionOptions } from './action';
import { ActionButton } from './widgets';

afterEach(cleanup);

function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('ActionButton', () => {
  it('runs once from the click until the answer, shows its busy label, and is freed by a failure', async () => {
    const answers = [deferred(), deferred()];
    const onAction = vi.fn(() => answers[onAction.mock.calls.length - 1].promise);
    const onError = vi.fn();
    render(
      <ActionButton onAction={onAction} onError={onError} busyLabel="保存中…">
        保存
      </ActionButton>,
    );
    const button = screen.getByRole('button');
    // Two clicks in the same moment, before the page has drawn the button disabled: the second
    // finds it still enabled, and only the action's own guard keeps it from running again.
    act(() => {
      button.click();
      button.click();
    });
    expect(onAction).toHaveBeenCalledTimes(1);
    expect(button.textContent).toBe('保存中…');
    expect(button).toHaveProperty('disabled', true);
    await act(async () => answers[0].reject(new Error('满了')));
    expect(onError).toHaveBeenCalledWith(new Error('满了'));
    expect(button.textContent).toBe('保存');
    fireEvent.click(button);
    expect(onAction).toHaveBeenCalledTimes(2);
    await act(async () => answers[1].resolve());
    expect(button).toHaveProperty('disabled', false);
  });
});

function Leaving({ fn, leaves }: { fn: (to: string) => Promise<boolean>; leaves: ActionOptions<boolean>['leaves'] }) {
  const { busy, run, release } = useAction(fn, undefined, { leaves });
  return (
    <>
      <button disabled={busy} onClick={() => void run('next')}>
        next
      </button>
      <button disabled={busy} onClick={() => void run('here')}>
        here
      </button>
      <button onClick={release}>release</button>
    </>
  );
}

describe('useAction', () => {
  it.each<[string, ActionOptions<boolean>['leaves'], string, boolean]>([
    // how it leaves, the button clicked, busy after the success
    ['never', undefined, 'next', false],
    ['always', true, 'here', true],
    ['by the outcome: this one went on', (wentOn) => wentOn, 'next', true],
    ['by the outcome: this one stayed', (wentOn) => wentOn, 'here', false],
  ])('a success that leaves the page keeps the control busy (%s)', async (_, leaves, clicked, stillBusy) => {
    const fn = vi.fn(async (to: string) => to === 'next');
    render(<Leaving fn={fn} leaves={leaves} />);
    await act(async () => screen.getByRole('button', { name: clicked }).click());
    expect(fn).toHaveBeenCalledWith(clicked);
    expect(screen.getByRole('button', { name: 'next' })).toHaveProperty('disabled', stillBusy);
    await act(async () => screen.getByRole('button', { name: 'here' }).click());
    expect(fn).toHaveBeenCalledTimes(stillBusy ? 1 : 2);
  });

  it('a control held by a success that left is freed by release; a run under way is not', async () => {
    const answer = deferred<boolean>();
    const fn = vi.fn((_: string) => answer.promise);
    render(<Leaving fn={fn} leaves={true} />);
    const next = screen.getByRole('button', { name: 'next' });
    act(() => next.click());
    act(() => screen.getByRole('button', { name: 'release' }).click());
    expect(next).toHaveProperty('disabled', true);
    await act(async () => answer.resolve(true));
    expect(next).toHaveProperty('disabled', true);
    act(() => screen.getByRole('button', { name: 'release' }).click());
    expect(next).toHaveProperty('disabled', false);
    fn.mockResolvedValueOnce(false);
    await act(async () => next.click());
    expect(fn).toHaveBeenCalledTimes(2);
  });
});

describe('useAlive', () => {
  it('is true while the component is on screen and false once it has gone, one function all along', () => {
    const seen: (() => boolean)[] = [];
    function Probe({ n }: { n: number }) {
      seen.push(useAlive());
      return <span>{n}</span>;
    }
    const { rerender, unmount } = render(<Probe n={1} />);
    rerender(<Probe n={2} />);
    expect(seen.length).toBeGreaterThan(1);
    expect(new Set(seen).size).toBe(1);
    expect(seen[0]()).toBe(true);
    unmount();
    expect(seen[0]()).toBe(false);
  });

  it('drops the answer that comes after the component has gone', async () => {
    const answer = deferred<string>();
    const shown = vi.fn();
    function Reader() {
      const alive = useAlive();
      return <button onClick={() => void answer.promise.then((v) => alive() && shown(v))}>read</button>;
    }
    const { unmount } = render(<Reader />);
    fireEvent.click(screen.getByRole('button'));
    unmount();
    await act(async () => answer.resolve('late'));
    expect(shown).not.toHaveBeenCalled();
  });
});

describe('serialQueue', () => {
  it('runs each task after the ones before it have ended, failed ones too', async () => {
    const q = serialQueue();
    const log: string[] = [];
    const first = deferred();
    const a = q.push(async () => {
      log.push('a start');
      await first.promise;
      log.push('a end');
      throw new Error('a failed');
    });
    const b = q.push(async () => {
      log.push('b');
      return 2;
    });
    await Promise.resolve();
    expect(log).toEqual(['a start']);
    expect(q.pending()).toBe(2);
    first.resolve();
    await expect(a).rejects.toThrow('a failed');
    await expect(b).resolves.toBe(2);
    expect(log).toEqual(['a start', 'a end', 'b']);
    expect(q.pending()).toBe(0);
  });
});

describe('latestGate', () => {
  it.each([
    // tickets asked, then which are still the one to take
    [[1], [true]],
    [[1, 2], [false, true]],
    [[1, 2, 3], [false, false, true]],
  ])('after %j answers', (asked, latest) => {
    const g = latestGate();
    const tickets = asked.map(() => g.next());
    expect(tickets.map((t) => g.isLatest(t))).toEqual(latest);
    g.drop();
    expect(tickets.some((t) => g.isLatest(t))).toBe(false);
  });
});

function ReadView({ subject, read }: { subject: string; read: () => Promise<string> }) {
  const r = useRead(subject, read, (e) => String((e as Error).message));
  return (
    <div>
      <span data-testid="status">{`${r.status}:${r.value ?? ''}:${r.error}`}</span>
      <button onClick={r.retry}>retry</button>
    </div>
  );
}

describe('useRead', () => {
  it('reads per subject, keeps a failure until a retry succeeds and drops an answer for an earlier subject', async () => {
    const answers: Record<string, ReturnType<typeof deferred<string>>[]> = { a: [], b: [] };
    const read = (s: string) => () => {
      const d = deferred<string>();
      answers[s].push(d);
      return d.promise;
    };
    const status = () => screen.getByTestId('status').textContent;
    const { rerender } = render(<ReadView subject="a" read={read('a')} />);
    expect(status()).toBe('reading::');
    await act(async () => answers.a[0].reject(new Error('读不到')));
    expect(status()).toBe('failed::读不到');
    fireEvent.click(screen.getByRole('button'));
    expect(status()).toBe('reading::');
    await act(async () => answers.a[1].resolve('记录 a'));
    expect(status()).toBe('read:记录 a:');
    rerender(<ReadView subject="b" read={read('b')} />);
    expect(status()).toBe('reading::');
    rerender(<ReadView subject="a" read={read('a')} />);
    await act(async () => answers.b[0].resolve('记录 b'));
    expect(status()).toBe('reading::');
    await act(async () => answers.a[2].resolve('记录 a2'));
    expect(status()).toBe('read:记录 a2:');
  });
});
