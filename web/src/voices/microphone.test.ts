import { describe, expect, it } from 'vitest';
import { microphoneReason } from './microphone';

describe('microphone errors', () => {
  it.each([
    [new DOMException('Permission denied', 'NotAllowedError'), '没有使用麦克风的权限'],
    [new DOMException('Requested device not found', 'NotFoundError'), '没有找到麦克风'],
    [new DOMException('Could not start audio source', 'NotReadableError'), '麦克风被其他程序占用或无法读取'],
    [new DOMException('Constraints could not be satisfied', 'OverconstrainedError'), '麦克风不支持所需的录音设置'],
    [new DOMException('Starting audio failed', 'AbortError'), '打开麦克风时被中断'],
    [new TypeError("Cannot read properties of undefined (reading 'getUserMedia')"), '当前环境不支持录音'],
    [new Error('something else'), '麦克风出错'],
    ['a string', '麦克风出错'],
    [null, '麦克风出错'],
  ])('%s reads %s', (err, want) => {
    expect(microphoneReason(err)).toBe(want);
  });
});
