// Speech: previews on the server's output, the speaking options, cloned voices. Ids go into
// paths as they are.
import type { ClonedVoice, TtsOptions } from '../types';
import type { RequestJson } from './request';

// A preview without a preset or instructions speaks with the global ones.
export interface PreviewRequest {
  text: string;
  voice: string;
  type: string;
  preset?: string;
  instructions?: string;
}

export interface NewVoice {
  name: string;
  audio: string; // Base64
  mime: string;
  sampleSeconds: number;
  note: string;
}

export const speechRoutes = (req: RequestJson) => ({
  ttsPreview: (p: PreviewRequest) => req<{ durationMs: number }>('POST', '/api/tts/preview', p),
  ttsOptions: (model?: string) =>
    req<TtsOptions>(
      'GET',
      model === undefined ? '/api/tts/options' : `/api/tts/options?model=${encodeURIComponent(model)}`,
    ),
  listVoices: () => req<ClonedVoice[]>('GET', '/api/voices'),
  createVoice: (v: NewVoice) => req<ClonedVoice>('POST', '/api/voices', v),
  updateVoice: (id: string, v: { name: string; note: string }) => req<ClonedVoice>('PUT', `/api/voices/${id}`, v),
  deleteVoice: (id: string) => req<void>('DELETE', `/api/voices/${id}`),
});
