// The widget kit of every page: buttons, cards, the page frame, badges, the segmented control,
// letter avatars and the error and empty notes.
import type { ButtonHTMLAttributes, CSSProperties, ElementType, ReactNode } from 'react';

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
}

export function PageFrame({ title, subtitle, actions, children }: PageFrameProps) {
  return (
    <div className="qn-page">
      <header className="qn-page__head">
        <div>
          <h1 className="qn-page__title">{title}</h1>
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

export function EmptyNote({ children }: { children?: ReactNode }) {
  return <div className="qn-empty">{children}</div>;
}

export function FormPage({ title, actions, children }: { title: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <PageFrame title={title} actions={actions}>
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
