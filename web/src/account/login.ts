// The sign-in form's rules, without React: labels, what is enabled, and what a submit sends.
export type LoginMode = 'login' | 'register';

export const resendSeconds = 60;

export function sendCodeLabel(countdown: number, sending: boolean): string {
  if (countdown > 0) return `${countdown}s`;
  return sending ? '发送中…' : '获取验证码';
}

export function sendCodeDisabled(countdown: number, sending: boolean, phone: string): boolean {
  return sending || countdown > 0 || phone === '';
}

export function submitLabel(mode: LoginMode, submitting: boolean): string {
  if (mode === 'register') return submitting ? '注册中…' : '注册并登录';
  return submitting ? '登录中…' : '登录';
}

export function submitDisabled(
  mode: LoginMode,
  submitting: boolean,
  form: { phone: string; password: string; code: string },
): boolean {
  return submitting || form.phone === '' || form.password === '' || (mode === 'register' && form.code === '');
}

export interface LoginForm {
  phone: string;
  password: string;
  code: string;
  invite: string;
}

// What a submit sends: trimmed phone, code and invite code; the password as typed.
export function submission(mode: LoginMode, form: LoginForm) {
  const phone = form.phone.trim();
  return mode === 'register'
    ? { kind: 'register' as const, phone, password: form.password, code: form.code.trim(), registerCode: form.invite.trim() }
    : { kind: 'login' as const, phone, password: form.password };
}
