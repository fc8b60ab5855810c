// @vitest-environment jsdom
import { act, cleanup, renderHook, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ThemeProvider } from '../kit/theme';
import { renderThemed } from '../testing/render';
import type { TtsOptions } from '../types';
import { emptySpeechOptions, type SpeechOptions } from './rules';
import { SpeechOptionsCache, watchSpeechOptions } from './speechOptions';
import { TonePicker } from './TonePicker';

afterEach(cleanup);

const preset = { id: 'hype', name: '情绪高涨', desc: '推荐', instruction: '语速快,情绪高' };

describe('watchSpeechOptions', () => {
  it('shows the new model only with its own options, never the previous ones', async () => {
    const pending = new Map<string, (o: TtsOptions) => void>();
    const cache = new SpeechOptionsCache((model) => new Promise((resolve) => pending.set(model ?? '', resolve)));
    const { result, rerender } = renderHook(({ model }) => watchSpeechOptions(model, cache), { initialProps: { model: 'a' } });
    expect(result.current).toEqual(emptySpeechOptions);
    await act(async () => pending.get('a')!({ presets: [preset], voices: null, cloneOnly: false }));
    expect(result.current.presets).toEqual([preset]);
    rerender({ model: 'b' });
    expect(result.current).toEqual(emptySpeechOptions);
    await act(async () => pending.get('b')!({ presets: [], voices: [{ id: 'v', label: 'V · 女声' }], cloneOnly: true }));
    expect(result.current).toEqual({ presets: [], voices: [{ id: 'v', label: 'V · 女声' }], cloneOnly: true });
    // Back to a model already asked: its cached options at once, no second request.
    pending.clear();
    rerender({ model: 'a' });
    expect(result.current.presets).toEqual([preset]);
    expect(pending.size).toBe(0);
  });
});

describe('TonePicker', () => {
  it('shows own instructions while no presets are loaded, then the first preset', () => {
    const tone = { voice: '', ttsPreset: '', ttsStyle: '' };
    const none: SpeechOptions = emptySpeechOptions;
    const view = renderThemed(<TonePicker value={tone} onChange={() => {}} options={none} onError={() => {}} />);
    expect(screen.getByRole('textbox', { name: '自定义配音指令' })).toBeTruthy();
    view.rerender(
      <ThemeProvider>
        <TonePicker value={tone} onChange={() => {}} options={{ ...none, presets: [preset] }} onError={() => {}} />
      </ThemeProvider>,
    );
    expect(screen.queryByRole('textbox', { name: '自定义配音指令' })).toBeNull();
    expect(screen.getByLabelText('预设配音指令').textContent).toBe('语速快,情绪高');
    expect(screen.getByText('推荐')).toBeTruthy();
  });
});
