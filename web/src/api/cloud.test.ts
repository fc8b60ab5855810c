import { describe, expect, it, vi } from 'vitest';
import { cloudRoutes, uploadLimitBytes, uploadOutcome, type UploadXhr } from './cloud';
import { ApiError, CloudQuotaError, PurchaseUnconfirmedError } from './errors';
import type { RequestJson } from './request';

const conn = { port: 5000, token: 'tk' };

// An XMLHttpRequest that records what it was given and answers as told.
function fakeXhr(answer: { status: number; text: string } | 'error') {
  const sent: { method?: string; url?: string; headers: Record<string, string>; body?: unknown } = { headers: {} };
  const xhr: UploadXhr = {
    open(method, url) {
      sent.method = method;
      sent.url = url;
    },
    setRequestHeader(name, value) {
      sent.headers[name] = value;
    },
    send(body) {
      sent.body = body;
      queueMicrotask(() => {
        xhr.upload.onprogress?.({ lengthComputable: true, loaded: 1, total: 3 });
        xhr.upload.onprogress?.({ lengthComputable: false, loaded: 2, total: 0 });
        xhr.upload.onprogress?.({ lengthComputable: true, loaded: 3, total: 3 });
        if (answer === 'error') {
          xhr.onerror?.();
          return;
        }
        xhr.status = answer.status;
        xhr.responseText = answer.text;
        xhr.onload?.();
      });
    },
    upload: { onprogress: null },
    onload: null,
    onerror: null,
    onabort: null,
    status: 0,
    responseText: '',
  };
  return { xhr, sent };
}

const noRequests = (async () => {
  throw new Error('no JSON request expected');
}) as RequestJson;

function uploader(answer: { status: number; text: string } | 'error') {
  const x = fakeXhr(answer);
  const newXhr = vi.fn(() => x.xhr);
  const api = cloudRoutes(noRequests, { lookup: async () => conn, xhr: newXhr, form: (f) => ({ file: f }) as unknown as FormData });
  return { api, newXhr, sent: x.sent };
}

describe('upload', () => {
  it('sends a file of exactly 5 GiB with only the token header, reporting whole percentages', async () => {
    const { api, sent } = uploader({ status: 200, text: '{"file":{"id":"f1"},"reused":true}' });
    const progress: number[] = [];
    const file = { size: uploadLimitBytes, name: '大文件.mp4' };
    await expect(api.upload(file, (p) => progress.push(p))).resolves.toEqual({ file: { id: 'f1' }, reused: true });
    expect(sent).toEqual({
      method: 'POST',
      url: 'http://127.0.0.1:5000/api/cloud/upload',
      headers: { Authorization: 'Bearer tk' },
      body: { file },
    });
    expect(progress).toEqual([33, 100]);
  });

  it('refuses one byte more before any request', async () => {
    const { api, newXhr } = uploader({ status: 200, text: '{}' });
    await expect(api.upload({ size: uploadLimitBytes + 1, name: 'x' })).rejects.toThrow('单个文件不能超过 5 GB');
    expect(newXhr).not.toHaveBeenCalled();
  });

  it('turns a broken transfer into a retry message', async () => {
    const { api } = uploader('error');
    await expect(api.upload({ size: 3, name: 'x' })).rejects.toThrow('上传中断,请重试');
  });

  it.each([
    [200, '', { reply: {} }],
    [200, 'not json', { reply: {} }],
    [500, '', new Error('上传失败(500)')],
    [413, '{"error":"单个文件不能超过 5 GB"}', new Error('单个文件不能超过 5 GB')],
    [400, '{"error":{"nested":1}}', new Error('上传失败(400)')],
    [
      507,
      '{"error":"空间不足","code":"storage_quota_exceeded","used_bytes":900,"quota_bytes":1000}',
      new CloudQuotaError('空间不足', 900, 1000),
    ],
    [507, '{"error":"空间不足"}', new CloudQuotaError('空间不足', 0, 0)],
    [507, '', new CloudQuotaError('上传失败(507)', 0, 0)],
  ])('an answer %i %j', (status, text, want) => {
    const out = uploadOutcome(status, text);
    if (want instanceof Error) {
      expect('error' in out).toBe(true);
      const err = (out as { error: Error }).error;
      expect(err.constructor).toBe(want.constructor);
      expect(err.message).toBe(want.message);
      if (want instanceof CloudQuotaError) {
        expect(err).toMatchObject({ name: 'CloudQuotaError', usedBytes: want.usedBytes, quotaBytes: want.quotaBytes });
      }
    } else {
      expect(out).toEqual(want);
    }
  });
});

describe('purchase', () => {
  it('makes an unconfirmed purchase its own error and passes others through', async () => {
    const unconfirmed = new ApiError('购买结果未确认,请稍后在用量里查看是否到账,不要重复购买', 502, 'purchase_unconfirmed');
    const other = new ApiError('云盘暂不可用', 503);
    let next: Error = unconfirmed;
    const req = (async () => {
      throw next;
    }) as RequestJson;
    const api = cloudRoutes(req);
    const e = await api.purchase('p').catch((x: unknown) => x);
    expect(e).toBeInstanceOf(PurchaseUnconfirmedError);
    expect(e).toMatchObject({ name: 'PurchaseUnconfirmedError', message: unconfirmed.message });
    next = other;
    await expect(api.purchase('p')).rejects.toBe(other);
  });
});

describe('blob', () => {
  const blobApi = (res: Response) => {
    const fetchFn = vi.fn(async () => res);
    return { api: cloudRoutes(noRequests, { lookup: async () => conn, fetch: fetchFn as unknown as typeof fetch }), fetchFn };
  };

  it('gets the bytes with only the token header', async () => {
    const { api, fetchFn } = blobApi(new Response('abc', { status: 200 }));
    const b = await api.blob('f 1');
    expect(await b.text()).toBe('abc');
    expect(fetchFn).toHaveBeenCalledWith('http://127.0.0.1:5000/api/cloud/files/f%201/content', {
      headers: { Authorization: 'Bearer tk' },
    });
  });

  it.each([
    [new Response('gone', { status: 404 }), '404'],
    [new Response('{"error":"文件 id 不合法"}', { status: 400 }), '文件 id 不合法'],
  ])('a failed read rejects with a plain error', async (res, message) => {
    const { api } = blobApi(res);
    const e = await api.blob('x').catch((x: unknown) => x);
    expect(e).toBeInstanceOf(Error);
    expect(e).not.toBeInstanceOf(ApiError);
    expect((e as Error).message).toBe(message);
  });
});
