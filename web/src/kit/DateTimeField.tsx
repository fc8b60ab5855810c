// The date-time field: the component library's picker (a calendar and the hour and minute) in
// the kit's look and in Chinese, weeks from Sunday (the theme's date settings). Its scripts and
// styles come with the pages that use it, not with the first page: import it from this module.
import '@mantine/core/styles/ActionIcon.css';
import '@mantine/dates/styles.css';
import './dateTimeField.css';
import { DateTimePicker } from '@mantine/dates';
import { fromPickerValue, pickerValue } from './dateTime';

// The picker's controls by their Chinese names.
const ariaLabels = {
  previousMonth: '上个月',
  nextMonth: '下个月',
  previousYear: '上一年',
  nextYear: '下一年',
  previousDecade: '前十年',
  nextDecade: '后十年',
  monthLevelControl: '选择月份',
  yearLevelControl: '选择年份',
};
const timeLabels = { hoursInputLabel: '时', minutesInputLabel: '分' };
// Headings as the rooms calendar words them ("2026 年 12 月"), and today marked.
const monthHeading = 'YYYY 年 M 月';
const yearHeading = 'YYYY 年';
const dayClasses = { day: 'qn-dtfield__day' };
const submitLabel = { 'aria-label': '确定' };
const clearLabel = { 'aria-label': '清除' };

export function DateTimeField({
  id,
  value,
  ariaLabel,
  disabled,
  onChange,
}: {
  id?: string;
  value: number;
  ariaLabel?: string;
  disabled?: boolean;
  onChange: (ms: number) => void;
}) {
  return (
    <DateTimePicker
      id={id}
      className="qn-dtfield"
      value={pickerValue(value)}
      valueFormat="YYYY-MM-DD HH:mm"
      placeholder="选择日期和时间"
      clearable
      clearButtonProps={clearLabel}
      ariaLabels={ariaLabels}
      monthLabelFormat={monthHeading}
      yearLabelFormat={yearHeading}
      highlightToday
      classNames={dayClasses}
      timePickerProps={timeLabels}
      submitButtonProps={submitLabel}
      aria-label={ariaLabel}
      disabled={disabled}
      onChange={(v) => onChange(fromPickerValue(v))}
    />
  );
}
