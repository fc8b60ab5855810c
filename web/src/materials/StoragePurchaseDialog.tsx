// The storage purchase: a plan chosen, then confirmed; a purchase the drive could not confirm
// offers only "刷新用量".
// The library's sheets of the dialog and its radios: without them a radio's mark is drawn as a
// disc the width of the dialog.
import '@mantine/core/styles/ModalBase.css';
import '@mantine/core/styles/Modal.css';
import '@mantine/core/styles/Overlay.css';
import '@mantine/core/styles/Paper.css';
import '@mantine/core/styles/InlineInput.css';
import '@mantine/core/styles/Radio.css';
import { Modal, Radio } from '@mantine/core';
import { useEffect, useState } from 'react';
import { CloudApi, errorMessage, PurchaseUnconfirmedError } from '../api';
import { Button, ErrorNote, useAction, useCoversMain } from '../kit';
import type { Quota } from '../types';

export interface StoragePurchaseDialogProps {
  opened: boolean;
  quota: Quota | null;
  onClose: () => void;
  onBought: (q: Quota) => void;
  // Reads the quota again (after a failure and for "刷新用量").
  onRefresh: () => void;
}

export function StoragePurchaseDialog({ opened, quota, onClose, onBought, onRefresh }: StoragePurchaseDialogProps) {
  useCoversMain(opened);
  const [planId, setPlanId] = useState('');
  const [step, setStep] = useState<1 | 2>(1);
  const [error, setError] = useState('');
  const [unconfirmed, setUnconfirmed] = useState(false);

  useEffect(() => {
    if (!opened) return;
    setPlanId('');
    setStep(1);
    setError('');
    setUnconfirmed(false);
  }, [opened]);

  const plans = quota?.plans ?? [];
  const plan = plans.find((p) => p.id === planId);

  // One purchase at a time, from the click until the drive's answer.
  const { busy: buying, run: buy } = useAction(
    async () => {
      if (!plan) return;
      const q = await CloudApi.purchase(plan.id);
      onBought(q);
      onClose();
    },
    (err) => {
      setError(errorMessage(err));
      if (err instanceof PurchaseUnconfirmedError) setUnconfirmed(true);
      onRefresh();
    },
  );

  return (
    <Modal opened={opened} onClose={onClose} title="扩容素材空间" centered transitionProps={{ duration: 0 }}>
      {error && <ErrorNote message={error} />}
      {unconfirmed ? (
        <div className="qn-materials__dialog-actions">
          <Button
            variant="primary"
            onClick={() => {
              onRefresh();
              onClose();
            }}
          >
            刷新用量
          </Button>
        </div>
      ) : step === 1 ? (
        <>
          {plans.length === 0 ? (
            <p className="qn-materials__muted">暂无可购买的扩容包</p>
          ) : (
            <Radio.Group label="扩容包" value={planId} onChange={setPlanId}>
              <div className="qn-materials__plans">
                {plans.map((p) => (
                  <Radio
                    key={p.id}
                    value={p.id}
                    aria-label={`${p.label},${p.credits} 积分`}
                    label={
                      <span>
                        {p.label} <span className="qn-materials__muted">{p.credits} 积分</span>
                      </span>
                    }
                  />
                ))}
              </div>
            </Radio.Group>
          )}
          <div className="qn-materials__dialog-actions">
            <Button onClick={onClose}>取消</Button>
            <Button variant="primary" disabled={!plan} onClick={() => setStep(2)}>
              下一步
            </Button>
          </div>
        </>
      ) : (
        <>
          <p>
            购买「{plan?.label}」,有效期 {plan?.months} 个月,到期后额度自动收回。
          </p>
          <p>
            <b>将扣除 {plan?.credits} 积分</b>
          </p>
          <div className="qn-materials__dialog-actions">
            <Button disabled={buying} onClick={() => setStep(1)}>
              返回
            </Button>
            <Button variant="primary" disabled={buying} onClick={() => void buy()}>
              {buying ? '购买中…' : '确认购买'}
            </Button>
          </div>
        </>
      )}
    </Modal>
  );
}
