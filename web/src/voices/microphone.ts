// Why the microphone cannot be opened, in Chinese, by the name of getUserMedia's error (the
// engine's own message is English: "Requested device not found", say).
const reasons: Record<string, string> = {
  NotAllowedError: '没有使用麦克风的权限',
  PermissionDeniedError: '没有使用麦克风的权限',
  SecurityError: '没有使用麦克风的权限',
  NotFoundError: '没有找到麦克风',
  DevicesNotFoundError: '没有找到麦克风',
  NotReadableError: '麦克风被其他程序占用或无法读取',
  TrackStartError: '麦克风被其他程序占用或无法读取',
  OverconstrainedError: '麦克风不支持所需的录音设置',
  ConstraintNotSatisfiedError: '麦克风不支持所需的录音设置',
  AbortError: '打开麦克风时被中断',
  TypeError: '当前环境不支持录音',
};

export function microphoneReason(err: unknown): string {
  const name = typeof err === 'object' && err !== null && 'name' in err ? String((err as { name: unknown }).name) : '';
  return reasons[name] ?? '麦克风出错';
}
