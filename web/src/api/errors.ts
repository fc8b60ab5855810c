// The error objects of the API client. Pages show an error's message; a thrown value that is
// not an error shows as its text.

// A failed answer of the server: its "error" text (or the status line), the status and the
// server's "code" when it sent a text one.
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(message: string, status: number, code = '') {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

// An upload refused for lack of space, with the drive's figures.
export class CloudQuotaError extends Error {
  readonly usedBytes: number;
  readonly quotaBytes: number;
  constructor(message: string, usedBytes: number, quotaBytes: number) {
    super(message);
    this.name = 'CloudQuotaError';
    this.usedBytes = usedBytes;
    this.quotaBytes = quotaBytes;
  }
}

// A storage purchase whose result the drive could not confirm.
export class PurchaseUnconfirmedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'PurchaseUnconfirmedError';
  }
}

// The web engine's words for a request that reached no server: every request of the page goes
// to the local server, so it is that server that cannot be reached.
const unreachable = 'Failed to fetch';
export const unreachableMessage = '无法连接本地服务';

// What a page shows for a failure.
export function errorMessage(err: unknown): string {
  if (err instanceof TypeError && err.message === unreachable) return unreachableMessage;
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  try {
    const text = JSON.stringify(err);
    return text === undefined ? String(err) : text;
  } catch {
    return String(err);
  }
}
