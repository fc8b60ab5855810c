import { describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { paced, pacer } from './paced';

describe('paced view of a store', () => {
  // A store of one number, its paced view on a clock of the test's (clock.t) whose beats wait in
  // pending, and what one reader heard.
  const pacedNumber = () => {
    const clock = { t: 0 };
    const pending: (() => void)[] = [];
    const api = createStore<{ n: number }>()(() => ({ n: 0 }));
    const view = paced(api, {
      quietMs: 1000,
      now: () => clock.t,
      later: (fn) => {
        pending.push(fn);
        return () => pending.splice(pending.indexOf(fn), 1);
      },
    });
    const heard: number[] = [];
    return { clock, pending, api, view, heard };
  };

  it('tells its readers of a change after a quiet spell at once, of the ones that follow together later; they read the state told', () => {
    const { clock, pending, api, view, heard } = pacedNumber();
    const stop = view.subscribe((s) => heard.push(s.n));
    api.setState({ n: 1 });
    expect(heard).toEqual([1]);
    for (let i = 2; i <= 10; i++) {
      clock.t += 10;
      api.setState({ n: i });
      // A reader drawn meanwhile reads what the others were told, not the state of the moment.
      expect(view.getState().n).toBe(1);
      expect(api.getState().n).toBe(i);
    }
    expect(heard).toEqual([1]);
    expect(pending).toHaveLength(1);
    pending.shift()!();
    expect(heard).toEqual([1, 10]);
    expect(view.getState().n).toBe(10);
    // Quiet since: the next change is told at once; gone readers hear nothing more.
    clock.t += 1000;
    api.setState({ n: 11 });
    expect(heard).toEqual([1, 10, 11]);
    api.setState({ n: 12 });
    expect(pending).toHaveLength(1);
    stop();
    expect(pending).toHaveLength(0);
    expect(heard).toEqual([1, 10, 11]);
    // With no readers left it reads the store itself.
    expect(view.getState().n).toBe(12);
  });

  it('flush tells at once what waits for the next beat, and only that', () => {
    const { clock, pending, api, view, heard } = pacedNumber();
    view.subscribe((s) => heard.push(s.n));
    api.setState({ n: 1 });
    clock.t += 10;
    api.setState({ n: 2 });
    expect(heard).toEqual([1]);
    // The answer to the operator's click: drawn now, and the beat has nothing left to tell.
    view.flush();
    expect(heard).toEqual([1, 2]);
    expect(view.getState().n).toBe(2);
    expect(pending).toHaveLength(0);
    view.flush();
    expect(heard).toEqual([1, 2]);
  });
});

describe('one pace for two stores', () => {
  it("tells the readers of both together, the second store held back by the first one's tell, and flushes both", () => {
    const clock = { t: 0 };
    const pending: (() => void)[] = [];
    const pace = pacer({
      quietMs: 1000,
      now: () => clock.t,
      later: (fn) => {
        pending.push(fn);
        return () => pending.splice(pending.indexOf(fn), 1);
      },
    });
    const a = createStore<{ n: number }>()(() => ({ n: 0 }));
    const b = createStore<{ n: number }>()(() => ({ n: 0 }));
    const va = pace.view(a);
    const vb = pace.view(b);
    const heard: string[] = [];
    const stopA = va.subscribe((s) => heard.push(`a${s.n}`));
    vb.subscribe((s) => heard.push(`b${s.n}`));
    // A change of the first is told at once; the second's, in the same moment, waits for the beat.
    a.setState({ n: 1 });
    b.setState({ n: 1 });
    expect(heard).toEqual(['a1']);
    expect(vb.getState().n).toBe(0);
    expect(pending).toHaveLength(1);
    clock.t += 10;
    a.setState({ n: 2 });
    expect(pending).toHaveLength(1);
    pending.shift()!();
    expect(heard).toEqual(['a1', 'a2', 'b1']);
    // The operator's click: both drawn now.
    clock.t += 10;
    b.setState({ n: 2 });
    expect(heard).toEqual(['a1', 'a2', 'b1']);
    va.flush();
    expect(heard).toEqual(['a1', 'a2', 'b1', 'b2']);
    expect(pending).toHaveLength(0);
    // The first store's readers gone: the second's still paced.
    stopA();
    clock.t += 10;
    b.setState({ n: 3 });
    expect(pending).toHaveLength(1);
    a.setState({ n: 3 });
    pending.shift()!();
    expect(heard).toEqual(['a1', 'a2', 'b1', 'b2', 'b3']);
  });
});
