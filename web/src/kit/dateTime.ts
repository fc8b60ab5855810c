// The date-time picker's value for a Unix ms value and back: "YYYY-MM-DD HH:mm:ss" in local time,
// to the minute; none for values that are not above 0, and 0 for none or an unreadable text.
import dayjs from 'dayjs';

export function pickerValue(ms: number): string | null {
  if (!(ms > 0)) return null;
  const d = dayjs(ms);
  return d.isValid() ? d.format('YYYY-MM-DD HH:mm:00') : null;
}

export function fromPickerValue(text: string | null | undefined): number {
  if (!text) return 0;
  const d = dayjs(text);
  return d.isValid() ? d.second(0).millisecond(0).valueOf() : 0;
}
