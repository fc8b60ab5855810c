// The widget kit of every page: buttons, cards, the page frame, badges, the segmented control,
// letter avatars and the error and empty notes.
import type { ButtonHTMLAttributes, CSSProperties, ElementType, ReactNode } from 'react';
import { useAction } from './action';
import { UnsavedMark } from './unsaved';

export function cx(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

export type ButtonVariant = 'secondary' | 'primary' | 'ghost' | 'danger';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: 'md' | 'sm';
}

export function Button({ variant = 'secondary', size = 'md', type = 'button', className, ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      className={cx('qn-btn', `qn-btn--${variant}`, size === 'sm' && 'qn-btn--sm', className)}
      {...rest}
    />
  );
}

export interface ActionButtonProps extends Omit<ButtonProps, 'onClick'> {
  // The request the click starts; the button is busy until it has settled.
  onAction: () => Promise<unknown> | unknown;
  // Where a failure goes (the page's error box); without it, the console.
  onError?: (err: unknown) => void;
  // Shown in place of the label while busy.
  busyLabel?: ReactNode;
}

// A button that starts a request: busy (disabled) from the click until the answer, so a second
// click does nothing; a failure frees it.
export function ActionButton({ onAction, onError, busyLabel, disabled, children, ...rest }: ActionButtonProps) {
  const { busy, run } = useAction(onAction, onError);
  return (
    <Button {...rest} disabled={disabled || busy} aria-busy={busy || undefined} onClick={() => void run()}>
      {busy && busyLabel !== undefined ? busyLabel : children}
    </Button>
  );
}

export interface CardProps {
  children?: ReactNode;
  style?: CSSProperties;
  className?: string;
  as?: ElementType;
  'aria-label'?: string;
}

export function Card({ children, style, className, as: As = 'div', 'aria-label': label }: CardProps) {
  return (
    <As className={cx('qn-card', className)} style={style} aria-label={label}>
      {children}
    </As>
  );
}

export interface PageFrameProps {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  // The page is a form holding edits not yet saved: "未保存" beside the title.
  unsaved?: boolean;
}

export function PageFrame({ title, subtitle, actions, children, unsaved = false }: PageFrameProps) {
  return (
    <div className="qn-page">
      <header className="qn-page__head">
        <div>
          <div className="qn-page__titlerow">
            <h1 className="qn-page__title">{title}</h1>
            <UnsavedMark unsaved={unsaved} />
          </div>
          {subtitle ? <p className="qn-page__sub">{subtitle}</p> : null}
        </div>
        {actions ? <div className="qn-page__actions">{actions}</div> : null}
      </header>
      {children}
    </div>
  );
}

export type BadgeTone = 'neutral' | 'live' | 'accent' | 'danger';

export function Badge({ tone = 'neutral', children }: { tone?: BadgeTone; children?: ReactNode }) {
  return <span className={cx('qn-badge', `qn-badge--${tone}`)}>{children}</span>;
}

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
}

export function SegmentedControl<T extends string>({
  options,
  value,
  onChange,
  ariaLabel,
}: {
  options: SegmentOption<T>[];
  value: T;
  onChange: (value: T) => void;
  ariaLabel?: string;
}) {
  return (
    <div className="qn-seg" role="group" aria-label={ariaLabel}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          className={cx('qn-seg__item', o.value === value && 'is-selected')}
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

// The first character of the trimmed name (a whole code point), or "?".
export function avatarLetter(name: string | undefined): string {
  const first = Array.from((name ?? '').trim())[0];
  return first ?? '?';
}

export function LetterAvatar({ name, size = 44 }: { name?: string; size?: number }) {
  return (
    <span
      className="qn-avatar"
      style={{ width: size, height: size, fontSize: Math.round(size * 0.4) }}
      aria-hidden="true"
    >
      {avatarLetter(name)}
    </span>
  );
}

export function ErrorNote({ message }: { message: ReactNode }) {
  return (
    <div className="qn-error" role="alert">
      {message}
    </div>
  );
}

// A stored record that could not be read: its error and a retry. Kept apart from the page's
// other errors, so that nothing else clears it.
export function ReadFailure({ message, onRetry }: { message: ReactNode; onRetry: () => void }) {
  return (
    <div className="qn-error qn-readfail" role="alert" data-testid="read-failure">
      <span>{message}</span>
      <Button size="sm" onClick={onRetry}>
        重新读取
      </Button>
    </div>
  );
}

export function EmptyNote({ children }: { children?: ReactNode }) {
  return <div className="qn-empty">{children}</div>;
}

export function FormPage({ title, actions, children, unsaved }: { title: ReactNode; actions?: ReactNode; children?: ReactNode; unsaved?: boolean }) {
  return (
    <PageFrame title={title} actions={actions} unsaved={unsaved}>
      {children}
    </PageFrame>
  );
}

export function FormCard({ children, style }: { children?: ReactNode; style?: CSSProperties }) {
  return <Card style={style}>{children}</Card>;
}

export function FormButton({
  children,
  onClick,
  type = 'button',
  variant = 'ghost',
  disabled,
  title,
}: {
  children?: ReactNode;
  onClick?: () => void;
  type?: 'button' | 'submit' | 'reset';
  variant?: ButtonVariant;
  disabled?: boolean;
  title?: string;
}) {
  return (
    <Button
      type={type}
      variant={variant === 'ghost' ? 'secondary' : variant}
      onClick={onClick}
      disabled={disabled}
      title={title}
    >
      {children}
    </Button>
  );
}
