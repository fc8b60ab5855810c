// Pieces every wizard step shares: the stepper, the footer, a guard that drops answers after the
// step has closed and the label of a save button (the saves themselves are the kit's actions).
import { useCallback, useEffect, useRef, type ReactNode } from 'react';
import { cx } from '../kit';
import { wizardSteps, type StepId } from './rules';

export function WizardStepper({ current }: { current: StepId }) {
  const at = wizardSteps.findIndex((s) => s.id === current);
  return (
    <ol className="qn-wz-stepper" aria-label="创建步骤">
      {wizardSteps.map((s, i) => (
        <li
          key={s.id}
          className={cx('qn-wz-stepper__item', i < at && 'is-done', i === at && 'is-current')}
          aria-current={i === at ? 'step' : undefined}
        >
          <span className="qn-wz-stepper__dot">{i < at ? '✓' : i + 1}</span>
          <span className="qn-wz-stepper__text">
            <span className="qn-wz-stepper__label">{s.label}</span>
            <span className="qn-wz-stepper__hint">{s.hint}</span>
          </span>
          {i < wizardSteps.length - 1 ? <span className="qn-wz-stepper__line" aria-hidden="true" /> : null}
        </li>
      ))}
    </ol>
  );
}

export function WizardFooter({ back, children }: { back: ReactNode; children?: ReactNode }) {
  return (
    <div className="qn-wz-footer">
      <div>{back}</div>
      <div className="qn-wz-footer__right">{children}</div>
    </div>
  );
}

// False once the component has gone: answers that come later are dropped.
export function useAlive(): () => boolean {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(() => alive.current, []);
}

export const savingText = (saving: boolean, label: string) => (saving ? '保存中…' : label);
