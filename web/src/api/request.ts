// Requests to the local server: the token on every request, failed answers turned into ApiError
// with the server's "error" text, answers without JSON resolved with nothing.
import type { Connection } from '../types';
import { ApiError } from './errors';
import { baseUrl, lookupConnection } from './connection';

export type Method = 'GET' | 'POST' | 'PUT' | 'DELETE';

// One request; resolves with the parsed JSON answer, or undefined when there is none.
export type RequestJson = <T = unknown>(method: Method, path: string, body?: unknown) => Promise<T>;

// The error of an answer outside 200–299: the status line, replaced by the body's "error" when
// the body is JSON that has one; its "code" only when that is a text.
export function answerError(status: number, statusText: string, bodyText: string): ApiError {
  let message = `${status} ${statusText}`.trim();
  let code = '';
  try {
    const parsed: unknown = JSON.parse(bodyText);
    if (typeof parsed === 'object' && parsed !== null) {
      const o = parsed as Record<string, unknown>;
      if (o.error !== undefined && o.error !== null) message = typeof o.error === 'string' ? o.error : JSON.stringify(o.error);
      if (typeof o.code === 'string') code = o.code;
    }
  } catch {
    // not JSON: the status line stays
  }
  return new ApiError(message, status, code);
}

// Whether a successful answer carries JSON to parse.
export function hasJsonBody(status: number, contentType: string | null): boolean {
  return status !== 204 && (contentType ?? '').includes('application/json');
}

export function createRequestJson(
  lookup: () => Promise<Connection> = lookupConnection,
  fetchFn: typeof fetch = (...args) => fetch(...args),
): RequestJson {
  return async <T>(method: Method, path: string, body?: unknown): Promise<T> => {
    const c = await lookup();
    const res = await fetchFn(baseUrl(c) + path, {
      method,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${c.token}` },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (res.status < 200 || res.status > 299) {
      let text = '';
      try {
        text = await res.text();
      } catch {
        // the body broke off: the status line is the message
      }
      throw answerError(res.status, res.statusText, text);
    }
    if (!hasJsonBody(res.status, res.headers.get('Content-Type'))) return undefined as T;
    // An empty body gives nothing; JSON that does not parse rejects like any failure.
    const text = await res.text();
    if (text.trim() === '') return undefined as T;
    return JSON.parse(text) as T;
  };
}

export const requestJson: RequestJson = createRequestJson();
