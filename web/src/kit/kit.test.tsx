// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderThemed } from '../testing/render';
import { applyCompositing, compositingOf } from './compositing';
import { fromPickerValue, pickerValue } from './dateTime';
import { NumberField, SelectField } from './fields';
import { blurredValue, typedValue } from './numberField';
import { deviceDisplayName, deviceKindSuffix, isCaptureKind } from './palette';
import { sameValue } from './unsaved';
import { avatarLetter, Button, LetterAvatar } from './widgets';

afterEach(cleanup);

describe('compositing', () => {
  it.each([
    [{ __QUILLON_COMPOSITING__: 'software' }, 'software'],
    [{ __QUILLON_COMPOSITING__: 'gpu' }, 'gpu'],
    [{ __QUILLON_COMPOSITING__: 'Software' }, 'gpu'],
    [{ __QUILLON_COMPOSITING__: 1 }, 'gpu'],
    [{}, 'gpu'],
  ])('the desktop program saying %j gives %s', (w, want) => {
    expect(compositingOf(w)).toBe(want);
    const root = document.createElement('html');
    applyCompositing(root, w);
    expect(root.dataset.compositing).toBe(want);
  });
});

describe('NumberField rules', () => {
  it.each([
    // text, last, min, max, shown after blur, reported
    ['50', 30, 10, 100, '50', 50],
    ['5', 30, 10, 100, '10', 10],
    ['500', 30, 10, 100, '100', 100],
    ['-3', 30, 0, undefined, '0', 0],
    ['', 30, 10, 100, '30', undefined],
    ['abc', 30, 10, 100, '30', undefined],
    ['1.5', 30, 0, 100, '30', undefined],
    ['-', 30, 0, 100, '30', undefined],
    [' 42 ', 30, 0, 100, '42', 42],
    ['30', 30, 10, 100, '30', undefined],
    ['99999999999999999999', 30, 0, undefined, '30', undefined],
  ])('leaving "%s" (last %i, %s..%s)', (text, last, min, max, shown, report) => {
    expect(blurredValue(text, last, min, max)).toEqual(report === undefined ? { text: shown } : { text: shown, report });
  });

  it.each([
    ['50', 10, 100, 50],
    ['5', 10, 100, undefined],
    ['', 10, 100, undefined],
    ['7', undefined, undefined, 7],
  ])('typing "%s" reports %s', (text, min, max, want) => {
    expect(typedValue(text, min, max)).toBe(want);
  });

  it('clamps when it loses focus and shows the last value for no number', () => {
    const onChange = vi.fn();
    renderThemed(<NumberField value={30} min={10} max={100} ariaLabel="每隔几秒" onChange={onChange} />);
    const input = screen.getByLabelText('每隔几秒') as HTMLInputElement;
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: '500' } });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.blur(input);
    expect(onChange).toHaveBeenLastCalledWith(100);
    expect(input.value).toBe('100');
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.blur(input);
    expect(input.value).toBe('30');
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});

describe('SelectField', () => {
  const options = (n: number) => Array.from({ length: n }, (_, i) => ({ value: `v${i}`, label: `选项${i}` }));
  it.each([
    [8, false],
    [9, true],
  ])('with %i options searchable: %s', (n, searchable) => {
    renderThemed(<SelectField options={options(n)} value="v0" ariaLabel="音色" onChange={() => {}} />);
    const input = screen.getByRole('combobox', { name: '音色' }) as HTMLInputElement;
    expect(input.readOnly).toBe(!searchable);
  });
});

describe('small widgets and helpers', () => {
  it.each([
    ['  小美 ', '小'],
    ['', '?'],
    ['   ', '?'],
    ['😀主播', '😀'],
  ])('avatar letter of %j', (name, want) => {
    expect(avatarLetter(name)).toBe(want);
  });

  it('draws the avatar at its size', () => {
    renderThemed(<LetterAvatar name="王" size={30} />);
    const el = document.querySelector('.qn-avatar') as HTMLElement;
    expect([el.textContent, el.style.width, el.style.fontSize]).toEqual(['王', '30px', '12px']);
  });

  it('buttons are of type button unless told', () => {
    renderThemed(
      <>
        <Button>a</Button>
        <Button variant="primary" size="sm" type="submit">
          b
        </Button>
      </>,
    );
    const [a, b] = screen.getAllByRole('button');
    expect([a.getAttribute('type'), a.className]).toEqual(['button', 'qn-btn qn-btn--secondary']);
    expect([b.getAttribute('type'), b.className]).toEqual(['submit', 'qn-btn qn-btn--primary qn-btn--sm']);
  });

  it.each([
    ['virtual', '（虚拟声卡 · 直播伴侣采集）', true],
    ['wired', '（耳机孔 / Type-C 有线 · 手机采集）', true],
    ['builtin', '', false],
    ['other', '', false],
  ])('device kind %s', (kind, suffix, capture) => {
    expect(deviceKindSuffix(kind)).toBe(suffix);
    expect(isCaptureKind(kind)).toBe(capture);
  });

  it('the date-time picker\'s local text and back, to the minute', () => {
    const ms = new Date(2026, 2, 12, 9, 30).getTime();
    expect(pickerValue(ms)).toBe('2026-03-12 09:30:00');
    expect(pickerValue(ms + 42_000)).toBe('2026-03-12 09:30:00');
    expect(fromPickerValue('2026-03-12 09:30:00')).toBe(ms);
    expect(fromPickerValue('2026-03-12 09:30:42')).toBe(ms);
    expect(pickerValue(0)).toBeNull();
    expect(pickerValue(-5)).toBeNull();
    expect(fromPickerValue('')).toBe(0);
    expect(fromPickerValue(null)).toBe(0);
    expect(fromPickerValue('nonsense')).toBe(0);
  });
});

// The theme's date settings: zh-cn, weeks from Sunday.
describe('theme', () => {
  it('starts weeks on Sunday in zh-cn', async () => {
    const { datesSettings, theme } = await import('./theme');
    expect(datesSettings).toEqual({ locale: 'zh-cn', firstDayOfWeek: 0 });
    expect(theme.primaryColor).toBe('accent');
    expect(theme.colors?.accent?.[6]).toBe('#c94b0a');
    await act(async () => {});
  });
});

describe('sameValue', () => {
  it.each([
    ['equal numbers', 1, 1, true],
    ['numbers', 1, 2, false],
    ['a box ticked back', { autoResume: true }, { autoResume: true }, true],
    ['a box unticked', { autoResume: false }, { autoResume: true }, false],
    ['keys in another order', { a: 1, b: 'x' }, { b: 'x', a: 1 }, true],
    ['an undefined key counts as absent', { a: 1, b: undefined }, { a: 1 }, true],
    ['a key more', { a: 1, b: 2 }, { a: 1 }, false],
    ['lists in order', [{ id: 'p1', isFocus: false }, { id: 'p2', isFocus: true }], [{ id: 'p1', isFocus: false }, { id: 'p2', isFocus: true }], true],
    ['lists in another order', ['a', 'b'], ['b', 'a'], false],
    ['a list and an object', [], {}, false],
    ['null and an object', null, {}, false],
    ['an empty text and none', '', undefined, false],
  ])('%s', (_, a, b, want) => {
    expect(sameValue(a, b)).toBe(want);
    expect(sameValue(b, a)).toBe(want);
  });
});

describe('deviceDisplayName', () => {
  it.each([
    ['System audio output device', '系统默认输出'],
    ['BlackHole 2ch', 'BlackHole 2ch'],
    ['system audio output device', 'system audio output device'],
    ['', ''],
  ])('%j is shown as %j', (name, want) => {
    expect(deviceDisplayName(name)).toBe(want);
  });
});
