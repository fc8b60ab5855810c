// The card of this machine's caches: the space the speech cache takes against its bound, the
// bound itself (saved with the page's "保存设置"), the drive cache's space, and "清理缓存", which
// empties both but what is queued or playing, once the operator has confirmed it (the speech is
// made again, and paid for again, when it is next needed), and then says what it freed.
import { useEffect, useState } from 'react';
import { errorMessage, ServerApi } from '../api';
import { Button, Field, FieldGroup, FormCard, NumberField, palette, useAction, useAlive } from '../kit';
import type { CacheUsage } from '../types';
import { cacheSpace, clearedText, speechCacheLimitRange } from './rules';

export function CacheCard({
  limitMB,
  limitError,
  onLimitChange,
  reread,
}: {
  // The bound in the form; undefined until the preferences were read.
  limitMB: number | undefined;
  // Why the preferences could not be read.
  limitError: string;
  onLimitChange: (mb: number) => void;
  // A new value reads the space in use again (after a save).
  reread: number;
}) {
  const [usage, setUsage] = useState<CacheUsage | null>(null);
  const [problem, setProblem] = useState('');
  const [confirming, setConfirming] = useState(false);
  // What the last clearing freed ("" before one, and once something else is done).
  const [cleared, setCleared] = useState('');
  const alive = useAlive();

  useEffect(() => {
    let current = true;
    ServerApi.cacheUsage()
      .then((u) => {
        if (!current) return;
        setUsage(u);
        setProblem('');
      })
      .catch((err: unknown) => {
        if (current) setProblem(errorMessage(err));
      });
    return () => {
      current = false;
    };
  }, [reread]);

  const clear = useAction(
    async () => {
      const u = await ServerApi.clearCache();
      if (!alive()) return;
      setCleared(clearedText(usage, u));
      setUsage(u);
      setProblem('');
    },
    (err) => setProblem(errorMessage(err)),
  );
  const confirmClear = () => {
    setConfirming(false);
    void clear.run();
  };

  return (
    <FormCard>
      <h2 className="qn-settings__heading">本机缓存</h2>
      <p className="qn-settings__note">合成过的语音存在本机，同一句话不再重新合成；超过上限时先删最久没用过的，排队和正在播放的不会删。</p>
      <div className="qn-settings__fields">
        <FieldGroup label="语音缓存">
          <div className="qn-settings__row">
            <span data-testid="speech-cache-space" style={{ fontSize: 14 }}>
              {usage ? cacheSpace(usage.speech.usedBytes, usage.speech.limitBytes) : problem ? '读取失败' : '读取中…'}
            </span>
            {confirming ? null : (
              <Button
                size="sm"
                onClick={() => {
                  setCleared('');
                  setConfirming(true);
                }}
                disabled={clear.busy}
              >
                {clear.busy ? '清理中…' : '清理缓存'}
              </Button>
            )}
            {cleared && !confirming && !clear.busy ? (
              <span data-testid="cache-cleared" role="status" style={{ fontSize: 13, color: palette.ok }}>
                {cleared}
              </span>
            ) : null}
          </div>
          {confirming ? (
            <div className="qn-settings__confirm" role="group" aria-label="确认清理缓存">
              <span>清理后，合成过的语音再用到时要重新合成，会再次消耗积分。确定清理吗？</span>
              <div className="qn-settings__row">
                <Button size="sm" variant="danger" onClick={confirmClear}>
                  确认清理
                </Button>
                <Button size="sm" variant="ghost" onClick={() => setConfirming(false)}>
                  取消
                </Button>
              </div>
            </div>
          ) : null}
          {problem && <span style={{ fontSize: 13, color: palette.danger }}>{problem}</span>}
        </FieldGroup>
        <Field label="语音缓存上限（MB）" hint="100 到 102400，保存设置后立即生效。">
          <NumberField
            ariaLabel="语音缓存上限（MB）"
            min={speechCacheLimitRange.min}
            max={speechCacheLimitRange.max}
            value={limitMB ?? 1024}
            disabled={limitMB === undefined}
            onChange={onLimitChange}
          />
        </Field>
        {limitError && <span style={{ fontSize: 13, color: palette.danger }}>缓存上限读取失败：{limitError}</span>}
        {usage && (
          <p className="qn-settings__note" data-testid="drive-cache-space">
            云盘文件缓存（当前账号）：{cacheSpace(usage.drive.usedBytes, usage.drive.limitBytes)}，清理缓存时一并清掉。
          </p>
        )}
      </div>
    </FormCard>
  );
}
