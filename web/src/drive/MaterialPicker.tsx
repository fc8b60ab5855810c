// A dialog to pick one drive file of a kind, or to upload a new one.
import '@mantine/core/styles/ModalBase.css';
import '@mantine/core/styles/Modal.css';
import '@mantine/core/styles/Overlay.css';
import '@mantine/core/styles/Paper.css';
import './drive.css';
import { Modal } from '@mantine/core';
import { useEffect, useRef, useState } from 'react';
import { CloudApi, CloudQuotaError, errorMessage } from '../api';
import { Button, TextField, useAction, useAlive, useCoversMain } from '../kit';
import type { DriveFile } from '../types';
import { driveAppLabel, formatBytes } from './drive';

export interface MaterialPickerProps {
  opened: boolean;
  kind: string;
  title: string;
  accept: string;
  onClose: () => void;
  onPick: (file: DriveFile) => void;
  // The pause after the last keystroke before a search is applied.
  searchDelayMs?: number;
}

export const pickerPageSize = 40;

export function MaterialPicker({ opened, kind, title, accept, onClose, onPick, searchDelayMs = 250 }: MaterialPickerProps) {
  useCoversMain(opened);
  const [text, setText] = useState('');
  const [search, setSearch] = useState('');
  const [files, setFiles] = useState<DriveFile[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [quota, setQuota] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const alive = useAlive();

  // Every opening starts afresh: cleared on closing too, so that a reopened picker does not
  // first ask for the last search.
  useEffect(() => {
    setText('');
    setSearch('');
    setFiles([]);
    setError('');
    setQuota(false);
  }, [opened]);

  useEffect(() => {
    const t = setTimeout(() => setSearch(text.trim()), searchDelayMs);
    return () => clearTimeout(t);
  }, [text, searchDelayMs]);

  useEffect(() => {
    if (!opened) return;
    let live = true;
    setLoading(true);
    CloudApi.list({ kind, q: search, page: 1, page_size: pickerPageSize }).then(
      (page) => {
        if (!live) return;
        setFiles(page?.items ?? []);
        setLoading(false);
      },
      (err) => {
        if (!live) return;
        setFiles([]);
        setError(errorMessage(err));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [opened, kind, search]);

  // One upload at a time, from the file's choice until its answer.
  const { run: upload } = useAction(async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    if (!file) return;
    setError('');
    setQuota(false);
    setProgress(0);
    try {
      const reply = await CloudApi.upload(file, (p) => {
        if (alive()) setProgress(p);
      });
      if (alive()) onPick(reply.file);
    } catch (err) {
      if (alive()) {
        setError(errorMessage(err));
        setQuota(err instanceof CloudQuotaError);
      }
    } finally {
      input.value = '';
      if (alive()) setProgress(null);
    }
  });

  return (
    <Modal opened={opened} onClose={onClose} title={title} centered size="lg" transitionProps={{ duration: 0 }}>
      <div className="qn-picker">
        <div className="qn-picker__bar">
          <div className="qn-picker__search">
            <TextField ariaLabel="按文件名搜索" placeholder="按文件名搜索" value={text} onChange={setText} />
          </div>
          <Button disabled={progress !== null} onClick={() => chooser.current?.click()}>
            {progress !== null ? `上传中 ${progress}%` : '上传新文件'}
          </Button>
          <input
            ref={chooser}
            type="file"
            hidden
            aria-label="上传新文件"
            accept={accept}
            onChange={(e) => void upload(e.currentTarget)}
          />
        </div>
        {error ? (
          <div className="qn-error" role="alert">
            {error}
            {quota ? (
              <>
                {' '}
                <a href="#/materials" onClick={onClose}>
                  去素材空间扩容
                </a>
              </>
            ) : null}
          </div>
        ) : null}
        <div className="qn-picker__list">
          {loading ? (
            <div className="qn-muted">加载中…</div>
          ) : files.length === 0 ? (
            <div className="qn-muted">素材空间里还没有这类文件,可以点「上传新文件」。</div>
          ) : (
            files.map((f) => (
              <Button key={f.id} variant="ghost" className="qn-picker__file" onClick={() => onPick(f)}>
                <span className="qn-picker__name">{f.name}</span>
                <span className="qn-picker__meta">{`${formatBytes(f.size)} · ${driveAppLabel(f.app)}`}</span>
              </Button>
            ))
          )}
        </div>
      </div>
    </Modal>
  );
}
