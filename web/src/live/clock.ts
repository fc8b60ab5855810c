// A moment as local hours, minutes and seconds: "HH:MM:SS".
export function clockText(t: number | Date = Date.now()): string {
  const d = typeof t === 'number' ? new Date(t) : t;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
