import { describe, expect, it, vi } from 'vitest';
import { ApiError, errorMessage } from './errors';
import { answerError, createRequestJson } from './request';

const conn = { port: 4321, token: 'tok' };

function answer(status: number, body: string, contentType?: string, statusText = '') {
  return new Response(status === 204 ? null : body, {
    status,
    statusText,
    headers: contentType ? { 'Content-Type': contentType } : {},
  });
}

describe('errorMessage', () => {
  it.each<[string, unknown, string]>([
    ['a request that reached no server', new TypeError('Failed to fetch'), '无法连接本地服务'],
    ["the server's own text", new ApiError('直播间不存在', 404), '直播间不存在'],
    ['another fault of the engine', new TypeError('x is not a function'), 'x is not a function'],
    ['a thrown text', '出错了', '出错了'],
    ['a thrown value', { code: 1 }, '{"code":1}'],
  ])('%s', (_name, err, want) => {
    expect(errorMessage(err)).toBe(want);
  });
});

describe('answerError', () => {
  it.each([
    // status, status text, body, message, code
    [404, 'Not Found', 'not json at all', '404 Not Found', ''],
    [500, 'Internal Server Error', '', '500 Internal Server Error', ''],
    [500, 'Internal Server Error', '{"message":"x"}', '500 Internal Server Error', ''],
    [409, 'Conflict', '{"error":"这个直播间正在生成话术"}', '这个直播间正在生成话术', ''],
    [502, 'Bad Gateway', '{"error":"购买结果未确认","code":"purchase_unconfirmed"}', '购买结果未确认', 'purchase_unconfirmed'],
    [400, 'Bad Request', '{"error":"文件 id 不合法","code":7}', '文件 id 不合法', ''],
    [401, 'Unauthorized', '{"error":"unauthorized"}', 'unauthorized', ''],
    [500, 'Internal Server Error', 'null', '500 Internal Server Error', ''],
    [500, 'Internal Server Error', '["error"]', '500 Internal Server Error', ''],
  ])('%i %s %j', (status, text, body, message, code) => {
    const e = answerError(status, text, body);
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe('ApiError');
    expect([e.message, e.status, e.code]).toEqual([message, status, code]);
  });
});

describe('requestJson', () => {
  it('sends the token and the JSON type on every request, the body only when given', async () => {
    const fetchFn = vi.fn(async () => answer(200, '[]', 'application/json'));
    const req = createRequestJson(async () => conn, fetchFn as unknown as typeof fetch);
    await req('GET', '/api/products');
    await req('PUT', '/api/config', { a: 1 });
    expect(fetchFn.mock.calls).toEqual([
      [
        'http://127.0.0.1:4321/api/products',
        { method: 'GET', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' }, body: undefined },
      ],
      [
        'http://127.0.0.1:4321/api/config',
        { method: 'PUT', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' }, body: '{"a":1}' },
      ],
    ]);
  });

  it.each([
    ['204 without a body', answer(204, ''), undefined],
    ['202 without a body', answer(202, ''), undefined],
    ['200 in plain text', answer(200, 'ok', 'text/plain'), undefined],
    ['200 JSON', answer(200, '{"state":"idle"}', 'application/json'), { state: 'idle' }],
    ['200 JSON with a charset', answer(200, '[1]', 'application/json; charset=utf-8'), [1]],
    ['200 JSON type with an empty body', answer(200, '', 'application/json'), undefined],
  ])('resolves a success: %s', async (_, res, want) => {
    const req = createRequestJson(async () => conn, (async () => res) as unknown as typeof fetch);
    await expect(req('POST', '/x')).resolves.toEqual(want);
  });

  it('rejects a failed answer with the server error text', async () => {
    const req = createRequestJson(
      async () => conn,
      (async () => answer(400, '{"error":"直播间名称不能为空"}', 'application/json', 'Bad Request')) as unknown as typeof fetch,
    );
    await expect(req('POST', '/api/rooms', {})).rejects.toMatchObject({
      name: 'ApiError',
      message: '直播间名称不能为空',
      status: 400,
      code: '',
    });
  });

  it('passes the transport failure on unchanged', async () => {
    const failure = new TypeError('Failed to fetch');
    const req = createRequestJson(async () => conn, (async () => {
      throw failure;
    }) as unknown as typeof fetch);
    await expect(req('GET', '/api/health')).rejects.toBe(failure);
  });

  it('fails as the connection lookup fails, before any request', async () => {
    const fetchFn = vi.fn();
    const req = createRequestJson(async () => {
      throw new Error('sidecar 未就绪: x');
    }, fetchFn as unknown as typeof fetch);
    await expect(req('GET', '/api/products')).rejects.toThrow('sidecar 未就绪: x');
    expect(fetchFn).not.toHaveBeenCalled();
  });
});
