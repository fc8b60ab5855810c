import { describe, expect, it } from 'vitest';
import { emptyInsertWatch, insertEvent, insertSent, insertSettled, insertUnsent, type InsertFailure, type InsertWatch } from './inserts';

type Step = { type: string; payload: unknown } | 'settle' | { sent: string } | { unsent: string };

function play(steps: Step[]): InsertFailure[] {
  let w: InsertWatch = emptyInsertWatch;
  const failed: InsertFailure[] = [];
  for (const s of steps) {
    if (s === 'settle') {
      const r = insertSettled(w);
      w = r.watch;
      failed.push(...r.failed);
    } else if ('sent' in s) w = insertSent(w, s.sent);
    else if ('unsent' in s) w = insertUnsent(w, s.unsent);
    else {
      const r = insertEvent(w, s);
      w = r.watch;
      failed.push(...r.failed);
    }
  }
  return failed;
}

const speechFailed = { type: 'error', payload: '互动回复TTS失败: 503 Service Unavailable' };
const commentFailed = { type: 'comment', payload: { user: '小王', text: '多少钱', status: 'failed', reason: '语音合成失败' } };
const spoken = (text: string) => ({ type: 'speaking.sentence', payload: { type: 'sentence.start', text, queueSize: 1 } });

describe('what became of an inserted line', () => {
  it.each<[string, Step[], InsertFailure[]]>([
    ['a speech failure followed by another event', [{ sent: '库存不多了' }, speechFailed, spoken('下一句')], [{ text: '库存不多了', message: speechFailed.payload }]],
    ['a speech failure and then a quiet moment', [{ sent: '库存不多了' }, speechFailed, 'settle'], [{ text: '库存不多了', message: speechFailed.payload }]],
    ['a comment answer whose speech failed', [{ sent: '库存不多了' }, speechFailed, commentFailed, 'settle'], []],
    [
      'the filter left nothing',
      [{ sent: '加微信' }, { type: 'error', payload: '插播内容未通过内容过滤，未播出' }],
      [{ text: '加微信', message: '插播内容未通过内容过滤，未播出' }],
    ],
    ['a line heard', [{ sent: '库存不多了' }, spoken('库存不多了'), speechFailed, 'settle'], []],
    [
      'two sent, the first heard, the second failed',
      [{ sent: '第一句' }, { sent: '第二句' }, spoken('第一句'), speechFailed, 'settle'],
      [{ text: '第二句', message: speechFailed.payload }],
    ],
    ['nothing sent', [speechFailed, 'settle'], []],
    ['a send that failed', [{ sent: '第一句' }, { sent: '第二句' }, { unsent: '第二句' }, speechFailed, 'settle'], [{ text: '第一句', message: speechFailed.payload }]],
    ['the only send failed', [{ sent: '第一句' }, { unsent: '第一句' }, speechFailed, 'settle'], []],
    ['another error', [{ sent: '库存不多了' }, { type: 'error', payload: '话术生成失败' }, 'settle'], []],
  ])('%s', (_name, steps, failed) => {
    expect(play(steps)).toStrictEqual(failed);
  });
});
