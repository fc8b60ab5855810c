// The live store's event-log lines as the console's table rows: time, label, pill colour,
// content and queue size. A line is "HH:MM:SS [type] payload", the time possibly missing. A row
// reads as text for the operator: records are told in words, never as JSON or by internal ids;
// the line itself stays in the row (`raw`) for a tooltip.
import { recordLabels, sessionOutcome } from '../sessions/record';

export interface LogRow {
  time: string;
  type: string;
  label: string;
  color: string;
  content: string;
  queue: number | null;
  error: boolean;
  raw: string;
}

// Product titles by id, to name the product a "live.product" line switches to.
export type ProductTitles = ReadonlyMap<string, string>;

const withTime = /^(\d{2}:\d{2}:\d{2}) \[([^\]]*)\] ([\s\S]*)$/;
const withoutTime = /^\[([^\]]*)\] ([\s\S]*)$/;

const labels: Record<string, [string, string]> = {
  'sentence.start': ['开始播报', '#dbeafe'],
  'sentence.end': ['播完', '#f1f5f9'],
  queue: ['队列', '#f1f5f9'],
  state: ['状态', '#e0e7ff'],
  'script.generated': ['生成话术', '#dcfce7'],
  comment: ['评论', '#fef3c7'],
  error: ['错误', '#fee2e2'],
  'session.updated': ['场次', '#f1f5f9'],
  'live.product': ['商品', '#ffe6d3'],
  health: ['健康', '#f1f5f9'],
  'script.progress': ['话术', '#dcfce7'],
  log: ['日志', '#f1f5f9'],
};

// A failed session in the record's words: a broadcast that spoke and died, or a start that failed.
const sessionLabels: Record<string, string> = {
  live: '本场开始',
  ended: '本场已结束',
  died: `本场${recordLabels.outcome.died}`,
  start_failed: `本场${recordLabels.outcome.start_failed}`,
};

export const stateLabels: Record<string, string> = {
  idle: '空闲',
  preparing: '准备中',
  running: '直播中',
  stopping: '停止中',
};

function rowOf(time: string, type: string, content: string, queue: number | null, raw: string): LogRow {
  const [label, color] = labels[type] ?? [type, '#f1f5f9'];
  return { time, type, label, color, content, queue, error: type === 'error', raw };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

const joined = (...parts: string[]) => parts.filter((x) => x !== '').join(' · ');

// The words of a record of a kind without its own wording: its message or text, else nothing
// (the raw line stays in the tooltip).
function recordText(v: unknown): string {
  if (typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) return `${v.length} 项`;
  if (isObject(v)) return str(v.message) || str(v.text) || str(v.error);
  return '';
}

function objectText(type: string, p: Record<string, unknown>, titles: ProductTitles | undefined): string {
  switch (type) {
    case 'live.product': {
      const title = titles?.get(str(p.productId)) ?? '';
      return joined('切换商品', title);
    }
    case 'session.updated': {
      const status = str(p.status);
      const said = typeof p.sentences === 'number' && status !== 'live' ? `已播 ${p.sentences} 条` : '';
      const name =
        status === 'failed'
          ? sessionLabels[sessionOutcome({ status, sentences: typeof p.sentences === 'number' ? p.sentences : 0, failReason: str(p.failReason) })]
          : sessionLabels[status];
      return joined(name ?? '场次更新', status === 'failed' ? str(p.failReason) : '', said);
    }
    case 'health':
      return p.code === 'ok' || p.level === 'ok' ? '正常' : str(p.message) || '需留意';
    case 'script.progress': {
      const title = titles?.get(str(p.productId)) ?? '';
      const count = typeof p.done === 'number' && typeof p.total === 'number' ? `已生成 ${p.done} / ${p.total}` : '';
      return joined(count, title, str(p.error));
    }
    default:
      return recordText(p);
  }
}

export function parseLogLine(line: string, titles?: ProductTitles): LogRow {
  let time = '';
  let type: string;
  let rest: string;
  const a = withTime.exec(line);
  if (a) {
    [, time, type, rest] = a;
  } else {
    const b = withoutTime.exec(line);
    if (!b) return rowOf('', 'log', line, null, line);
    [, type, rest] = b;
  }
  let payload: unknown = rest;
  try {
    payload = JSON.parse(rest);
  } catch {
    // plain text
  }
  const queue = isObject(payload) && typeof payload.queueSize === 'number' ? payload.queueSize : null;
  let rowType = type;
  let content: string;
  if ((type === 'speaking.sentence' || type === 'queue') && isObject(payload)) {
    const t = payload.type;
    rowType = t === 'sentence.start' || t === 'sentence.end' ? t : 'queue';
    content = str(payload.text);
  } else if (type === 'speaking.sentence' || type === 'queue') {
    rowType = type === 'queue' ? 'queue' : type;
    content = typeof payload === 'string' ? payload : recordText(payload);
  } else if (type === 'state' && typeof payload === 'string') {
    content = stateLabels[payload] ?? payload;
  } else if (type === 'script.generated' && Array.isArray(payload)) {
    content = `生成了 ${payload.length} 句话术`;
  } else if (type === 'comment' && isObject(payload)) {
    content = `${str(payload.user)}：${str(payload.text)}`;
    if (payload.status === 'replied') content += ` → 主播：${str(payload.reply)}`;
    else if (payload.status === 'skipped') content += '（跳过）';
    else if (payload.status === 'skipped-busy') content += '（太频繁，未回应）';
    else if (payload.status === 'failed') content += str(payload.reason) ? `（回应失败：${str(payload.reason)}）` : '（回应失败）';
  } else if (typeof payload === 'string') {
    content = payload;
  } else if (isObject(payload)) {
    content = objectText(type, payload, titles);
  } else {
    content = recordText(payload);
  }
  return rowOf(time, rowType, content, queue, line);
}
