// Waits before the socket's reconnect attempts: 1, 1, 2, 3 s, then 5 s for every further one.
export const reconnectSchedule = [1000, 1000, 2000, 3000, 5000] as const;

export function reconnectDelay(attempts: number): number {
  return reconnectSchedule[Math.min(Math.max(0, attempts), reconnectSchedule.length - 1)];
}
