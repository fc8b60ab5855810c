// Pieces every wizard step shares: the stepper, the footer and the label of a save button (the
// saves themselves are the kit's actions).
import { useCallback, useEffect, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { SaveBar, cx } from '../kit';
import type { RoomDetail } from '../types';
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

// What every step takes from the page: the room read for it, whether the room is being made
// (or edited after it was made), and where it says whether it holds unsaved edits.
export interface StepProps {
  detail: RoomDetail;
  creating: boolean;
  onUnsaved?: (unsaved: boolean) => void;
}

// unsaved: the step holds edits not yet saved; the footer, with its save, then stays in view.
export function WizardFooter({ back, children, unsaved = false }: { back: ReactNode; children?: ReactNode; unsaved?: boolean }) {
  return (
    <SaveBar unsaved={unsaved} className="qn-wz-footer" lead={<div>{back}</div>}>
      <div className="qn-wz-footer__right">{children}</div>
    </SaveBar>
  );
}

// Tells the page whether the step holds unsaved edits (and that it holds none once it has gone).
export function useReportUnsaved(unsaved: boolean, report: ((unsaved: boolean) => void) | undefined) {
  useEffect(() => {
    report?.(unsaved);
  }, [unsaved, report]);
  useEffect(() => () => report?.(false), [report]);
}

// Going from step to step: the way the room is being made (created, or edited after it was made)
// goes along, so that the next step's title says so before its room has been read.
export function useStepNavigate(creating: boolean): (to: string) => void {
  const navigate = useNavigate();
  return useCallback((to: string) => navigate(to, { state: { creating } }), [navigate, creating]);
}

export const savingText = (saving: boolean, label: string) => (saving ? '保存中…' : label);
