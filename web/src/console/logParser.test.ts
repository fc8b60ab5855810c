import { describe, expect, it } from 'vitest';
import { parseLogLine } from './logParser';

const titles = new Map([
  ['p1', '夏日冰丝凉席'],
  ['p2', '保温杯'],
]);

describe('event-log lines', () => {
  it.each([
    ['state with time', '12:00:01 [state] running', '12:00:01', '状态', '直播中', null],
    ['state without time', '[state] stopping', '', '状态', '停止中', null],
    ['unknown state kept', '[state] weird', '', '状态', 'weird', null],
    ['sentence start with queue', '09:01:02 [speaking.sentence] {"type":"sentence.start","text":"大家好","queueSize":3}', '09:01:02', '开始播报', '大家好', 3],
    ['sentence end', '[speaking.sentence] {"type":"sentence.end","text":"好","queueSize":2}', '', '播完', '好', 2],
    ['queue change', '[queue] {"type":"device.lost","text":"","queueSize":0}', '', '队列', '', 0],
    ['scripts generated', '[script.generated] [1,2,3]', '', '生成话术', '生成了 3 句话术', null],
    ['comment replied', '[comment] {"user":"小王","text":"多少钱","status":"replied","reply":"39"}', '', '评论', '小王：多少钱 → 主播：39', null],
    ['comment skipped', '[comment] {"user":"a","text":"b","status":"skipped"}', '', '评论', 'a：b（跳过）', null],
    ['comment too busy', '[comment] {"user":"a","text":"b","status":"skipped-busy"}', '', '评论', 'a：b（太频繁，未回应）', null],
    ['comment failed', '[comment] {"user":"a","text":"b","status":"failed","reason":"语音合成失败"}', '', '评论', 'a：b（回应失败：语音合成失败）', null],
    ['comment failed without a reason', '[comment] {"user":"a","text":"b","status":"failed"}', '', '评论', 'a：b（回应失败）', null],
    ['comment pending', '[comment] {"user":"a","text":"b"}', '', '评论', 'a：b', null],
    ['text error over lines', '[error] 第一行\n第二行', '', '错误', '第一行\n第二行', null],
    ['session without status', '[session.updated] {"id":"s1"}', '', '场次', '场次更新', null],
    ['session started', '[session.updated] {"id":"s1","status":"live","sentences":0}', '', '场次', '本场开始', null],
    ['session ended', '[session.updated] {"id":"s1","status":"ended","sentences":12}', '', '场次', '本场已结束 · 已播 12 条', null],
    ['session died', '[session.updated] {"id":"s1","status":"failed","failReason":"程序异常退出","sentences":3}', '', '场次', '本场意外结束 · 程序异常退出 · 已播 3 条', null],
    ['session failed to start', '[session.updated] {"id":"s1","status":"failed","failReason":"输出设备不可用","sentences":0}', '', '场次', '本场开播失败 · 输出设备不可用 · 已播 0 条', null],
    ['product switch by title', '10:00:00 [live.product] {"roomId":"r1","productId":"p2"}', '10:00:00', '商品', '切换商品 · 保温杯', null],
    ['product switch of an unknown id', '[live.product] {"roomId":"r1","productId":"p9"}', '', '商品', '切换商品', null],
    ['health ok', '[health] {"level":"ok","code":"ok","message":"","since":1}', '', '健康', '正常', null],
    ['health warning', '[health] {"level":"warn","code":"voice_fallback","message":"音色不可用,已改用默认音色","since":1}', '', '健康', '音色不可用,已改用默认音色', null],
    ['script progress', '[script.progress] {"roomId":"r1","productId":"p2","done":1,"total":2,"error":""}', '', '话术', '已生成 1 / 2 · 保温杯', null],
    ['error record', '[error] {"message":"合成失败"}', '', '错误', '合成失败', null],
    ['other object without words', '[foo.bar] {"id":"x1","roomId":"r1"}', '', 'foo.bar', '', null],
    ['sentence text payload', '[speaking.sentence] [1]', '', 'speaking.sentence', '1 项', null],
    ['unknown type', '[foo.bar] x', '', 'foo.bar', 'x', null],
    ['no pattern', 'free text', '', '日志', 'free text', null],
    ['malformed time falls back', '1:00:00 [state] running', '', '日志', '1:00:00 [state] running', null],
  ])('%s', (_n, line, time, label, content, queue) => {
    const row = parseLogLine(line, titles);
    expect([row.time, row.label, row.content, row.queue]).toEqual([time, label, content, queue]);
    expect(row.raw).toBe(line);
    expect(row.content).not.toMatch(/[{}]|\b(r1|p2|p9|s1|x1)\b/);
  });
  it('colours the pill by type and marks errors', () => {
    expect(parseLogLine('[error] x')).toMatchObject({ color: '#fee2e2', error: true });
    expect(parseLogLine('[comment] "x"')).toMatchObject({ color: '#fef3c7', error: false, content: 'x' });
    expect(parseLogLine('[zzz] x').color).toBe('#f1f5f9');
  });
});
