// The account's cloud drive: usage and storage purchases, the files with filters and pages,
// uploads one after the other with progress (button or drop), download and delete.
import './materials.css';
import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { CloudApi, CloudQuotaError, errorMessage } from '../api';
import { DriveSourceApps, FileKindLabels, forgetCloudObjectUrl, formatBytes } from '../drive';
import { Button, Card, EmptyNote, ErrorNote, PageFrame, SegmentedControl, TextField, serialQueue, useAction, useAlive } from '../kit';
import type { DriveFile, Quota } from '../types';
import { FileCard } from './FileCard';
import { accentFromPercent, pageSize, searchDelayMs as defaultSearchDelayMs, uploadKey, uploadRowText, usageLine, usagePercent, type UploadRow } from './rules';
import { StoragePurchaseDialog } from './StoragePurchaseDialog';

function UsageCard({ quota, failed, onRetry, onBuy }: { quota: Quota | null; failed: boolean; onRetry: () => void; onBuy: () => void }) {
  if (!quota) {
    return (
      <Card>
        {failed ? (
          <div className="qn-materials__row">
            <span>用量读取失败</span>
            <Button size="sm" onClick={onRetry}>
              重试
            </Button>
          </div>
        ) : (
          <span className="qn-materials__muted">正在读取用量…</span>
        )}
      </Card>
    );
  }
  const percent = usagePercent(quota.used_bytes, quota.quota_bytes);
  return (
    <Card>
      <div className="qn-materials__usage-head">
        <b>
          已用 {formatBytes(quota.used_bytes)} / {formatBytes(quota.quota_bytes)}
        </b>
        <Button size="sm" onClick={onBuy}>
          扩容
        </Button>
      </div>
      <div
        className={`qn-materials__bar${percent >= accentFromPercent ? ' is-high' : ''}`}
        role="progressbar"
        aria-label="云盘用量"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <div style={{ width: `${percent}%` }} />
      </div>
      <div className="qn-materials__muted">{usageLine(quota)}</div>
    </Card>
  );
}

export function MaterialsPage({ searchDelayMs = defaultSearchDelayMs }: { searchDelayMs?: number }) {
  const [quota, setQuota] = useState<Quota | null>(null);
  const [quotaFailed, setQuotaFailed] = useState(false);
  const [app, setApp] = useState('');
  const [kind, setKind] = useState('');
  const [search, setSearch] = useState('');
  const [applied, setApplied] = useState('');
  const [files, setFiles] = useState<DriveFile[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [rows, setRows] = useState<UploadRow[]>([]);
  const [buying, setBuying] = useState(false);
  const alive = useAlive();
  const counter = useRef(0);
  const chooser = useRef<HTMLInputElement>(null);
  const filters = useRef({ app, kind, q: applied });
  filters.current = { app, kind, q: applied };

  const readQuota = useCallback(async () => {
    try {
      const q = await CloudApi.storage();
      if (!alive()) return;
      setQuota(q);
      setQuotaFailed(false);
    } catch (err) {
      if (!alive()) return;
      setQuotaFailed(true);
      setError(errorMessage(err));
    }
  }, []);

  const loadPage = useCallback(async (p: number) => {
    const mine = ++counter.current;
    setLoading(true);
    const f = filters.current;
    try {
      const answer = await CloudApi.list({ app: f.app, kind: f.kind, q: f.q.trim() || undefined, page: p, page_size: pageSize });
      if (!alive() || mine !== counter.current) return;
      const items = answer.items ?? [];
      setFiles((old) => (p === 1 ? items : [...old, ...items]));
      setTotal(answer.total);
      setPage(p);
      setError('');
    } catch (err) {
      if (alive() && mine === counter.current) setError(errorMessage(err));
    } finally {
      if (alive() && mine === counter.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void readQuota();
  }, [readQuota]);

  useEffect(() => {
    void loadPage(1);
  }, [app, kind, applied, loadPage]);

  useEffect(() => {
    if (search === applied) return;
    const t = setTimeout(() => setApplied(search), searchDelayMs);
    return () => clearTimeout(t);
  }, [search, applied, searchDelayMs]);

  const setRow = (key: string, patch: Partial<UploadRow>) => setRows((rs) => rs.map((r) => (r.key === key ? { ...r, ...patch } : r)));

  // The chosen files go up one after another; a batch chosen while another is still going up
  // waits behind it.
  const uploads = useRef(serialQueue());
  const upload = async (list: File[]) => {
    if (list.length === 0) return;
    const batch = list.map((file) => ({ file, key: uploadKey(file.name, Date.now(), Math.random()) }));
    setRows((rs) => [...rs, ...batch.map(({ file, key }) => ({ key, name: file.name, percent: 0, error: '', quota: false }))]);
    if (chooser.current) chooser.current.value = '';
    await uploads.current.push(async () => {
      for (const { file, key } of batch) {
        if (!alive()) return;
        try {
          await CloudApi.upload(file, (percent) => {
            if (alive()) setRow(key, { percent });
          });
          if (alive()) setRows((rs) => rs.filter((r) => r.key !== key));
        } catch (err) {
          if (alive()) setRow(key, { error: errorMessage(err), quota: err instanceof CloudQuotaError });
        }
      }
      if (!alive()) return;
      void readQuota();
      void loadPage(1);
    });
  };

  // A delete or a download runs one at a time, each until its answer.
  const { busy: fileBusy, run: fileAction } = useAction(
    (work: () => Promise<void>) => work(),
    (err) => setError(errorMessage(err)),
  );
  const remove = (f: DriveFile) =>
    fileAction(async () => {
      if (!window.confirm(`删除「${f.name}」?会释放 ${formatBytes(f.size)} 空间,其他应用里也看不到这个文件了。`)) return;
      await CloudApi.remove(f.id);
      forgetCloudObjectUrl(f.id);
      void readQuota();
      void loadPage(1);
    });

  const download = (f: DriveFile) => fileAction(() => CloudApi.download(f.id));

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    void upload(Array.from(e.dataTransfer?.files ?? []));
  };

  return (
    <div
      data-page="MaterialsPage"
      onDragOver={(e) => e.preventDefault()}
      onDrop={onDrop}
    >
      <PageFrame
        title="素材空间"
        subtitle="这是账号的云盘，与 tovanne 的其他应用共用：每个应用都能看到这里的全部文件。"
        actions={
          <>
            <Button variant="primary" onClick={() => chooser.current?.click()}>
              上传
            </Button>
            <input
              ref={chooser}
              type="file"
              multiple
              hidden
              aria-label="上传到素材空间"
              onChange={(e) => void upload(Array.from(e.currentTarget.files ?? []))}
            />
          </>
        }
      >
        <UsageCard quota={quota} failed={quotaFailed} onRetry={() => void readQuota()} onBuy={() => setBuying(true)} />
        {error && (
          <div className="qn-materials__section">
            <ErrorNote message={error} />
          </div>
        )}
        {rows.length > 0 && (
          <Card className="qn-materials__section" aria-label="上传">
            {rows.map((r) => (
              <div key={r.key} className="qn-materials__row" data-testid="upload-row">
                <span className={r.error ? 'qn-materials__row-error' : undefined}>{uploadRowText(r)}</span>
                {r.error && r.quota && (
                  <Button size="sm" onClick={() => setBuying(true)}>
                    扩容
                  </Button>
                )}
                {r.error && (
                  <Button size="sm" variant="ghost" onClick={() => setRows((rs) => rs.filter((x) => x.key !== r.key))}>
                    关闭
                  </Button>
                )}
              </div>
            ))}
          </Card>
        )}
        <Card className="qn-materials__section">
          <div className="qn-materials__filters">
            <SegmentedControl
              ariaLabel="来源应用"
              options={[{ value: '', label: '全部' }, ...DriveSourceApps.map((a) => ({ value: a.id, label: a.label }))]}
              value={app}
              onChange={setApp}
            />
            <SegmentedControl
              ariaLabel="文件类型"
              options={[{ value: '', label: '全部' }, ...FileKindLabels.map((k) => ({ value: k.kind, label: k.label }))]}
              value={kind}
              onChange={setKind}
            />
            <div className="qn-materials__search">
              <TextField ariaLabel="按文件名搜索" placeholder="按文件名搜索" value={search} onChange={setSearch} />
            </div>
          </div>
        </Card>
        {!loading && files.length === 0 ? (
          <div className="qn-materials__section">
            <EmptyNote>还没有文件。点右上角「上传」,或把文件拖到这里。</EmptyNote>
          </div>
        ) : (
          <div className="qn-materials__grid">
            {files.map((f) => (
              <FileCard key={f.id} file={f} busy={fileBusy} onDownload={() => void download(f)} onDelete={() => void remove(f)} />
            ))}
          </div>
        )}
        {files.length < total && (
          <div className="qn-materials__more">
            <Button disabled={loading} onClick={() => void loadPage(page + 1)}>
              {loading ? '加载中…' : '加载更多'}
            </Button>
          </div>
        )}
        <StoragePurchaseDialog
          opened={buying}
          quota={quota}
          onClose={() => setBuying(false)}
          onBought={(q) => setQuota(q)}
          onRefresh={() => void readQuota()}
        />
      </PageFrame>
    </div>
  );
}
