// The cloud drive: usage and purchases, files, their content and uploads with progress.
import type { Connection, Page, Quota, UploadReply } from '../types';
import { ApiError, CloudQuotaError, PurchaseUnconfirmedError } from './errors';
import { baseUrl, lookupConnection } from './connection';
import type { RequestJson } from './request';

// The server's limit for one file: 5 GiB.
export const uploadLimitBytes = 5 * 1024 ** 3;
export const tooLargeMessage = '单个文件不能超过 5 GB';
export const uploadBrokenMessage = '上传中断,请重试';

export interface CloudFileQuery {
  app?: string;
  kind?: string;
  q?: string;
  page?: number;
  page_size?: number;
}

// "?app=…&kind=…&q=…&p=…&page_size=…" with only the keys that are set, or "" for none.
export function fileQuery(query: CloudFileQuery = {}): string {
  const params = new URLSearchParams();
  if (query.app) params.set('app', query.app);
  if (query.kind) params.set('kind', query.kind);
  if (query.q) params.set('q', query.q);
  if (query.page) params.set('p', String(query.page));
  if (query.page_size) params.set('page_size', String(query.page_size));
  const text = params.toString();
  return text ? `?${text}` : '';
}

const file = (id: string) => `/api/cloud/files/${encodeURIComponent(id)}`;

function jsonObject(text: string): Record<string, unknown> {
  try {
    const v: unknown = JSON.parse(text || '{}');
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// What an upload's answer comes to: the reply, or the error to reject with.
export function uploadOutcome(status: number, text: string): { reply: UploadReply } | { error: Error } {
  const body = jsonObject(text);
  if (status >= 200 && status <= 299) return { reply: body as unknown as UploadReply };
  const message = typeof body.error === 'string' ? body.error : `上传失败(${status})`;
  if (status === 507) {
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    return { error: new CloudQuotaError(message, num(body.used_bytes), num(body.quota_bytes)) };
  }
  return { error: new Error(message) };
}

// The smallest part of XMLHttpRequest an upload uses.
export interface UploadXhr {
  open(method: string, url: string): void;
  setRequestHeader(name: string, value: string): void;
  send(body: FormData): void;
  upload: { onprogress: ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null };
  onload: (() => void) | null;
  onerror: (() => void) | null;
  onabort: (() => void) | null;
  status: number;
  responseText: string;
}

export interface UploadFile {
  size: number;
  name: string;
}

export interface CloudDeps {
  lookup?: () => Promise<Connection>;
  fetch?: typeof fetch;
  xhr?: () => UploadXhr;
  form?: (file: UploadFile) => FormData;
}

export const cloudRoutes = (req: RequestJson, deps: CloudDeps = {}) => {
  const lookup = deps.lookup ?? lookupConnection;
  const fetchFn = deps.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const newXhr = deps.xhr ?? (() => new XMLHttpRequest() as unknown as UploadXhr);
  const makeForm =
    deps.form ??
    ((f: UploadFile) => {
      const form = new FormData();
      form.append('file', f as unknown as Blob, f.name);
      return form;
    });

  return {
    storage: () => req<Quota>('GET', '/api/storage'),
    purchase: async (planId: string) => {
      try {
        return await req<Quota>('POST', '/api/storage/purchase', { plan_id: planId });
      } catch (err) {
        if (err instanceof ApiError && err.code === 'purchase_unconfirmed') throw new PurchaseUnconfirmedError(err.message);
        throw err;
      }
    },
    list: (query: CloudFileQuery = {}) => req<Page>('GET', `/api/cloud/files${fileQuery(query)}`),
    remove: (id: string) => req<void>('DELETE', file(id)),
    download: (id: string) => req<void>('POST', `${file(id)}/download`),
    blob: async (id: string): Promise<Blob> => {
      const c = await lookup();
      const res = await fetchFn(`${baseUrl(c)}${file(id)}/content`, {
        headers: { Authorization: `Bearer ${c.token}` },
      });
      if (res.status < 200 || res.status > 299) {
        let message = String(res.status);
        try {
          const body = jsonObject(await res.text());
          if (body.error !== undefined) message = String(body.error);
        } catch {
          // the bare status
        }
        throw new Error(message);
      }
      return res.blob();
    },
    upload: async (f: UploadFile, onProgress?: (percent: number) => void): Promise<UploadReply> => {
      if (f.size > uploadLimitBytes) throw new Error(tooLargeMessage);
      const c = await lookup();
      return new Promise<UploadReply>((resolve, reject) => {
        const xhr = newXhr();
        xhr.open('POST', `${baseUrl(c)}/api/cloud/upload`);
        xhr.setRequestHeader('Authorization', `Bearer ${c.token}`);
        xhr.upload.onprogress = (e) => {
          if (e.lengthComputable && e.total > 0 && onProgress) onProgress(Math.round((e.loaded / e.total) * 100));
        };
        xhr.onerror = () => reject(new Error(uploadBrokenMessage));
        xhr.onabort = () => reject(new Error(uploadBrokenMessage));
        xhr.onload = () => {
          const out = uploadOutcome(xhr.status, xhr.responseText);
          if ('reply' in out) resolve(out.reply);
          else reject(out.error);
        };
        xhr.send(makeForm(f));
      });
    },
  };
};
