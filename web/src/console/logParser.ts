// The live store's event-log lines as the console's table rows: time, label, pill colour,
// content and queue size. A line is "HH:MM:SS [type] payload", the time possibly missing.
export interface LogRow {
  time: string;
  type: string;
  label: string;
  color: string;
  content: string;
  queue: number | null;
  error: boolean;
}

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
  log: ['日志', '#f1f5f9'],
};

export const stateLabels: Record<string, string> = {
  idle: '空闲',
  preparing: '准备中',
  running: '直播中',
  stopping: '停止中',
};

function rowOf(time: string, type: string, content: string, queue: number | null): LogRow {
  const [label, color] = labels[type] ?? [type, '#f1f5f9'];
  return { time, type, label, color, content, queue, error: type === 'error' };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

function jsonText(v: unknown): string {
  try {
    return JSON.stringify(v) ?? String(v);
  } catch {
    return String(v);
  }
}

export function parseLogLine(line: string): LogRow {
  let time = '';
  let type: string;
  let rest: string;
  const a = withTime.exec(line);
  if (a) {
    [, time, type, rest] = a;
  } else {
    const b = withoutTime.exec(line);
    if (!b) return rowOf('', 'log', line, null);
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
    content = typeof payload === 'string' ? payload : jsonText(payload);
  } else if (type === 'state' && typeof payload === 'string') {
    content = stateLabels[payload] ?? payload;
  } else if (type === 'script.generated' && Array.isArray(payload)) {
    content = `生成了 ${payload.length} 句话术`;
  } else if (type === 'comment' && isObject(payload)) {
    content = `${str(payload.user)}：${str(payload.text)}`;
    if (payload.status === 'replied') content += ` → 主播：${str(payload.reply)}`;
    else if (payload.status === 'skipped') content += '（跳过）';
    else if (payload.status === 'skipped-busy') content += '（太频繁，未回应）';
  } else if (typeof payload === 'string') {
    content = payload;
  } else {
    content = jsonText(payload);
  }
  return rowOf(time, rowType, content, queue);
}
