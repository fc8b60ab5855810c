// The server's speech options per speech model, fetched once and shared by every page: one
// request per key at a time, failures not kept.
import { useEffect, useState } from 'react';
import { ServerApi } from '../api';
import type { TtsOptions } from '../types';
import { emptySpeechOptions, type SpeechOptions } from './rules';

// The key of the configured model: no model id begins with a NUL character.
const configuredKey = '\u0000configured';

export function optionsKey(model?: string): string {
  return model === undefined ? configuredKey : model;
}

export function toSpeechOptions(o: TtsOptions | undefined): SpeechOptions {
  return { presets: o?.presets ?? [], voices: o?.voices ?? [], cloneOnly: o?.cloneOnly ?? false };
}

export class SpeechOptionsCache {
  private readonly values = new Map<string, SpeechOptions>();
  private readonly inFlight = new Map<string, Promise<SpeechOptions>>();

  constructor(private readonly load: (model?: string) => Promise<TtsOptions>) {}

  cached(model?: string): SpeechOptions | undefined {
    return this.values.get(optionsKey(model));
  }

  fetch(model?: string): Promise<SpeechOptions> {
    const key = optionsKey(model);
    const hit = this.values.get(key);
    if (hit) return Promise.resolve(hit);
    const running = this.inFlight.get(key);
    if (running) return running;
    const p = this.load(model)
      .then((o) => {
        const v = toSpeechOptions(o);
        this.values.set(key, v);
        return v;
      })
      .finally(() => this.inFlight.delete(key));
    this.inFlight.set(key, p);
    return p;
  }

  clear(): void {
    this.values.clear();
  }
}

const cache = new SpeechOptionsCache((model) => ServerApi.ttsOptions(model));

export const fetchSpeechOptions = (model?: string) => cache.fetch(model);
export const clearSpeechOptions = () => cache.clear();

// The options of a model (or of the configured one) for a page: the cached ones at once, then
// the server's; a failure leaves the empty options.
export function watchSpeechOptions(model?: string, source: SpeechOptionsCache = cache): SpeechOptions {
  const key = optionsKey(model);
  const [held, setHeld] = useState<{ key: string; options: SpeechOptions }>(() => ({
    key,
    options: source.cached(model) ?? emptySpeechOptions,
  }));
  useEffect(() => {
    let live = true;
    source.fetch(model).then(
      (options) => {
        if (live) setHeld({ key, options });
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // the key stands for the model
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, source]);
  if (held.key !== key) return source.cached(model) ?? emptySpeechOptions;
  return held.options;
}
