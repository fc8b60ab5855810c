// The rules of NumberField: integers only, the text is the user's own while typing, values are
// reported only when numeric, and leaving the field clamps it to its bounds or, when it holds no
// number, shows the last value again.

// The integer a field's text holds, or undefined ("", "-", "1.5", "abc", "1e3" hold none).
export function integerOf(text: string): number | undefined {
  const t = text.trim();
  if (!/^[+-]?\d+$/.test(t)) return undefined;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : undefined;
}

export function clamp(n: number, min?: number, max?: number): number {
  if (min !== undefined && n < min) return min;
  if (max !== undefined && n > max) return max;
  return n;
}

// While typing: the value to report, only for an integer inside the bounds.
export function typedValue(text: string, min?: number, max?: number): number | undefined {
  const n = integerOf(text);
  if (n === undefined || clamp(n, min, max) !== n) return undefined;
  return n;
}

// On leaving the field: the text it shows from then on, and the value to report when it differs
// from the last reported one.
export function blurredValue(
  text: string,
  last: number,
  min?: number,
  max?: number,
): { text: string; report?: number } {
  const n = integerOf(text);
  if (n === undefined) return { text: String(last) };
  const c = clamp(n, min, max);
  return c === last ? { text: String(c) } : { text: String(c), report: c };
}
