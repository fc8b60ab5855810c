// The local date-time input's text for a Unix ms value and back: "YYYY-MM-DDTHH:mm" in local
// time; empty for values that are not above 0, and 0 for an empty or unreadable text.
import dayjs from 'dayjs';

export function localInputText(ms: number): string {
  if (!(ms > 0)) return '';
  const d = dayjs(ms);
  return d.isValid() ? d.format('YYYY-MM-DDTHH:mm') : '';
}

export function fromLocalInputText(text: string): number {
  if (!text) return 0;
  const d = dayjs(text);
  return d.isValid() ? d.valueOf() : 0;
}
