// Form fields on the component library: labelled fields and groups, text, text areas, selects,
// local date-times and integer inputs.
import { NumberInput, Select, Textarea, TextInput } from '@mantine/core';
import { useEffect, useId, useMemo, useState, type CSSProperties, type ReactNode } from 'react';
import { blurredValue, typedValue } from './numberField';

export function Field({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div className="qn-field">
      <label className="qn-field__group">
        <span className="qn-field__label">{label}</span>
        {children}
      </label>
      {hint ? <div className="qn-field__hint">{hint}</div> : null}
    </div>
  );
}

export function FieldGroup({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  const id = useId();
  return (
    <div className="qn-field">
      <span className="qn-field__label" id={id}>
        {label}
      </span>
      <div className="qn-field__group" role="group" aria-labelledby={id}>
        {children}
      </div>
      {hint ? <div className="qn-field__hint">{hint}</div> : null}
    </div>
  );
}

export interface TextFieldProps {
  id?: string;
  autoFocus?: boolean;
  style?: CSSProperties;
  type?: string;
  value: string;
  placeholder?: string;
  ariaLabel?: string;
  disabled?: boolean;
  maxLength?: number;
  inputMode?: 'text' | 'tel' | 'numeric' | 'email';
  onChange: (text: string) => void;
}

export function TextField({
  id,
  autoFocus,
  style,
  type = 'text',
  value,
  placeholder,
  ariaLabel,
  disabled,
  maxLength,
  inputMode,
  onChange,
}: TextFieldProps) {
  return (
    <TextInput
      id={id}
      autoFocus={autoFocus}
      style={style}
      type={type}
      value={value}
      placeholder={placeholder}
      aria-label={ariaLabel}
      disabled={disabled}
      maxLength={maxLength}
      inputMode={inputMode}
      onChange={(e) => onChange(e.currentTarget.value)}
    />
  );
}

export function TextAreaField({
  id,
  value,
  placeholder,
  rows = 3,
  ariaLabel,
  disabled,
  maxLength,
  onChange,
}: {
  id?: string;
  value: string;
  placeholder?: string;
  rows?: number;
  ariaLabel?: string;
  disabled?: boolean;
  maxLength?: number;
  onChange: (text: string) => void;
}) {
  return (
    <Textarea
      id={id}
      value={value}
      placeholder={placeholder}
      rows={rows}
      aria-label={ariaLabel}
      disabled={disabled}
      maxLength={maxLength}
      onChange={(e) => onChange(e.currentTarget.value)}
    />
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

// Searchable when it offers more than this many options.
export const searchableAbove = 8;

// The library's select takes no empty value: an option with the value '' stands in it as this
// key, and is reported as '' again.
const emptyChoice = '__qn-empty__';
const toChoice = (v: string) => (v === '' ? emptyChoice : v);

export function SelectField({
  id,
  options,
  value,
  ariaLabel,
  disabled,
  onChange,
}: {
  id?: string;
  options: SelectOption[];
  value: string;
  ariaLabel?: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}) {
  const empty = options.find((o) => o.value === '');
  const data = useMemo(() => options.map((o) => ({ value: toChoice(o.value), label: o.label })), [options]);
  const searchable = options.length > searchableAbove;
  // Searching starts from the text shown: on the empty choice ("请选择…") that is its label as the
  // placeholder, so that what is typed is all that is searched for.
  const onEmpty = value === '' && empty !== undefined;
  const chosen = onEmpty && searchable ? null : value !== '' || empty ? toChoice(value) : null;
  return (
    <Select
      id={id}
      data={data}
      value={chosen}
      placeholder={onEmpty && searchable ? empty.label : undefined}
      // A long name is cut with an ellipsis; the whole of it shows on hover.
      title={data.find((o) => o.value === chosen)?.label}
      aria-label={ariaLabel}
      disabled={disabled}
      allowDeselect={false}
      searchable={searchable}
      nothingFoundMessage={searchable ? '没有匹配' : undefined}
      checkIconPosition="right"
      onChange={(v) => {
        if (v === emptyChoice) onChange('');
        else if (v) onChange(v);
      }}
    />
  );
}

export function NumberField({
  id,
  value,
  min,
  max,
  ariaLabel,
  disabled,
  onChange,
}: {
  id?: string;
  value: number;
  min?: number;
  max?: number;
  ariaLabel?: string;
  disabled?: boolean;
  onChange: (value: number) => void;
}) {
  const [text, setText] = useState(String(value));
  const [focused, setFocused] = useState(false);
  // A new value from outside shows unless the user is typing.
  useEffect(() => {
    if (!focused) setText(String(value));
  }, [value, focused]);
  return (
    <NumberInput
      id={id}
      value={text}
      min={min}
      max={max}
      aria-label={ariaLabel}
      disabled={disabled}
      allowDecimal={false}
      clampBehavior="none"
      onFocus={() => setFocused(true)}
      onChange={(v) => {
        const t = String(v);
        setText(t);
        const n = typedValue(t, min, max);
        if (n !== undefined && n !== value) onChange(n);
      }}
      onBlur={() => {
        setFocused(false);
        const r = blurredValue(text, value, min, max);
        setText(r.text);
        if (r.report !== undefined) onChange(r.report);
      }}
    />
  );
}
