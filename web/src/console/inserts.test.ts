import { describe, expect, it } from 'vitest';
import { emptyInsertWatch, insertEvent, insertSent, insertWatchLimit, type InsertFailure, type InsertWatch } from './inserts';

// A post's answer (the line's id and text), or a live event.
type Step = { sent: [string, string] } | { type: string; payload: unknown };

function play(steps: Step[]): { failed: InsertFailure[]; watch: InsertWatch } {
  let watch: InsertWatch = emptyInsertWatch;
  const failed: InsertFailure[] = [];
  for (const s of steps) {
    const r = 'sent' in s ? insertSent(watch, ...s.sent) : insertEvent(watch, s);
    watch = r.watch;
    failed.push(...r.failed);
  }
  return { failed, watch };
}

const heard = (insertId: string | undefined, text: string) => ({
  type: 'speaking.sentence',
  payload: { type: 'sentence.start', text, queueSize: 1, productId: '', ...(insertId ? { insertId } : {}) },
});
const failedAs = (insertId: string, reason: string) => ({ type: 'insert.failed', payload: { insertId, reason } });
const speech = '互动回复TTS失败: 503 Service Unavailable';

describe('what became of an inserted line', () => {
  it.each<[string, Step[], InsertFailure[]]>([
    ['heard', [{ sent: ['ins-1', '库存不多了'] }, heard('ins-1', '库存不多了'), failedAs('ins-1', speech)], []],
    ['its speech failed', [{ sent: ['ins-1', '库存不多了'] }, failedAs('ins-1', speech)], [{ text: '库存不多了', message: speech }]],
    [
      'heard as the filter rewrote it, then the next line fails: the failure is the next one’s',
      [{ sent: ['ins-1', '全网最低价'] }, heard('ins-1', '很实惠的价格'), { sent: ['ins-2', '第二句'] }, failedAs('ins-2', speech)],
      [{ text: '第二句', message: speech }],
    ],
    [
      'failed before the post was answered',
      [failedAs('ins-1', '插播内容未通过内容过滤，未播出'), { sent: ['ins-1', '加微信'] }],
      [{ text: '加微信', message: '插播内容未通过内容过滤，未播出' }],
    ],
    ['heard before the post was answered', [heard('ins-1', '库存不多了'), { sent: ['ins-1', '库存不多了'] }, failedAs('ins-1', speech)], []],
    [
      'two lines of one text, the second fails',
      [{ sent: ['ins-1', '同一句'] }, { sent: ['ins-2', '同一句'] }, heard('ins-1', '同一句'), failedAs('ins-2', speech)],
      [{ text: '同一句', message: speech }],
    ],
    [
      'a later line heard first, the earlier one fails',
      [{ sent: ['ins-1', '排队的'] }, { sent: ['ins-2', '立即的'] }, heard('ins-2', '立即的'), failedAs('ins-1', speech)],
      [{ text: '排队的', message: speech }],
    ],
    ['a line of another page', [{ sent: ['ins-1', '我的'] }, failedAs('ins-9', speech), heard(undefined, '脚本句')], []],
    ['an error event and a failed comment tell nothing', [{ sent: ['ins-1', '库存不多了'] }, { type: 'error', payload: speech }, { type: 'comment', payload: { status: 'failed' } }], []],
    ['a failure without a reason', [{ sent: ['ins-1', '库存不多了'] }, { type: 'insert.failed', payload: { insertId: 'ins-1' } }], [{ text: '库存不多了', message: '没有播出' }]],
    ['an answer without an id follows nothing', [{ sent: ['', '库存不多了'] }, failedAs('', speech)], []],
  ])('%s', (_name, steps, failed) => {
    expect(play(steps).failed).toStrictEqual(failed);
  });

  it('remembers the newest lines and early outcomes only', () => {
    const sent: Step[] = Array.from({ length: insertWatchLimit + 1 }, (_, i) => ({ sent: [`ins-${i}`, `第${i}句`] }));
    const early: Step[] = Array.from({ length: insertWatchLimit + 1 }, (_, i) => heard(`ins-x${i}`, ''));
    const { watch } = play([...sent, ...early]);
    expect(watch.pending.map((l) => l.id)).toEqual(Array.from({ length: insertWatchLimit }, (_, i) => `ins-${i + 1}`));
    expect(watch.early.map((e) => e.id)[0]).toBe('ins-x1');
    expect(play([...sent, failedAs('ins-0', speech)]).failed).toEqual([]);
  });
});
