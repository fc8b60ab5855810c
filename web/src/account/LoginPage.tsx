// The sign-in and registration page, shown in front of the whole application while the server
// says a sign-in is required.
import { useEffect, useState, type FormEvent } from 'react';
import { errorMessage } from '../api/errors';
import { Button, ErrorNote, Field, TextField, useAction } from '../kit';
import { accountStore } from './store';
import {
  resendSeconds,
  sendCodeDisabled,
  sendCodeLabel,
  submission,
  submitDisabled,
  submitLabel,
  type LoginMode,
} from './login';
import './login.css';

const features: [string, string][] = [
  ['对接巨量百应选品车', '商品价格、佣金、卖点自动同步'],
  ['一键生成话术与主播声音', '多种音色和语气,含方言'],
  ['评论实时回复', '识别提问和下单意向,主播自动口播回应'],
];

export function LoginPage() {
  const [mode, setMode] = useState<LoginMode>('login');
  const [phone, setPhone] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [invite, setInvite] = useState('');
  const [error, setError] = useState('');
  const [countdown, setCountdown] = useState(0);

  useEffect(() => {
    if (countdown <= 0) return;
    const t = setTimeout(() => setCountdown((c) => Math.max(0, c - 1)), 1000);
    return () => clearTimeout(t);
  }, [countdown]);

  const register = mode === 'register';

  const failed = (err: unknown) => setError(errorMessage(err));

  const { busy: sending, run: sendCode } = useAction(async () => {
    if (countdown > 0) return;
    const p = phone.trim();
    if (p === '') {
      setError('请先输入手机号');
      return;
    }
    setError('');
    await accountStore.getState().sendSms(p, 'register');
    setCountdown(resendSeconds);
  }, failed);

  const { busy: submitting, run: send } = useAction(async () => {
    if (submitDisabled(mode, false, { phone, password, code })) return;
    setError('');
    const s = submission(mode, { phone, password, code, invite });
    const store = accountStore.getState();
    if (s.kind === 'register') await store.register(s.phone, s.password, s.code, s.registerCode);
    else await store.login(s.phone, s.password);
  }, failed);

  function submit(e: FormEvent) {
    e.preventDefault();
    void send();
  }

  function switchMode() {
    setMode(register ? 'login' : 'register');
    setError('');
    setCode('');
  }

  return (
    <div className="qn-login">
      <section className="qn-login__intro qn-canvas" aria-label="产品介绍">
        <div className="qn-logo">
          <img className="qn-logo__mark" src="/favicon.png" alt="" />
          Tovanne Dari
        </div>
        <div>
          <h1 className="qn-login__headline">
            AI 主播替你讲品,
            <br />
            直播间不下线
          </h1>
          <ul className="qn-login__features">
            {features.map(([title, desc]) => (
              <li key={title}>
                <div className="qn-login__feature-title">{title}</div>
                <div className="qn-login__feature-desc">{desc}</div>
              </li>
            ))}
          </ul>
        </div>
        <div className="qn-muted" style={{ fontSize: 12 }}>
          登录即可使用,无需配置任何密钥
        </div>
      </section>
      <section className="qn-login__form-side" aria-label="登录">
        <form className="qn-login__form" onSubmit={submit} noValidate>
          <div>
            <h2 className="qn-login__title">{register ? '创建账号' : '欢迎回来'}</h2>
            <p className="qn-login__sub">{register ? '手机号注册,注册成功即登录' : '用 tovanne 账号登录'}</p>
          </div>
          {error ? <ErrorNote message={error} /> : null}
          <Field label="手机号">
            <TextField type="tel" inputMode="tel" value={phone} placeholder="请输入手机号" autoFocus onChange={setPhone} />
          </Field>
          <Field label="密码">
            <TextField
              type="password"
              value={password}
              placeholder={register ? '设置登录密码' : '请输入密码'}
              onChange={setPassword}
            />
          </Field>
          {register ? (
            <>
              <div className="qn-login__code">
                <div style={{ flex: 1 }}>
                  <Field label="短信验证码">
                    <TextField type="tel" inputMode="tel" value={code} placeholder="6 位验证码" onChange={setCode} />
                  </Field>
                </div>
                <Button disabled={sendCodeDisabled(countdown, sending, phone)} onClick={() => void sendCode()}>
                  {sendCodeLabel(countdown, sending)}
                </Button>
              </div>
              <Field label="邀请码(选填)">
                <TextField value={invite} placeholder="有代理邀请码可填" onChange={setInvite} />
              </Field>
            </>
          ) : null}
          <Button type="submit" variant="primary" disabled={submitDisabled(mode, submitting, { phone, password, code })}>
            {submitLabel(mode, submitting)}
          </Button>
          <button type="button" className="qn-login__switch" onClick={switchMode}>
            {register ? '已有账号?去登录' : '还没有账号?去注册'}
          </button>
        </form>
      </section>
    </div>
  );
}
