// One drive file: a thumbnail for small images once the card is on screen, the name, size,
// application and date, and download and delete.
import { useEffect, useRef, useState } from 'react';
import { CloudApi } from '../api';
import { driveAppLabel, fileKindLabel, formatBytes } from '../drive';
import { Button, Card } from '../kit';
import type { DriveFile } from '../types';
import { thumbnailLimitBytes } from './rules';

function kindLabel(kind: string): string {
  const label = fileKindLabel(kind);
  return label === kind ? '文件' : label;
}

export function FileThumbnail({ file }: { file: DriveFile }) {
  const box = useRef<HTMLDivElement>(null);
  const [visible, setVisible] = useState(false);
  const [url, setUrl] = useState('');
  const wanted = file.kind === 'image' && file.size <= thumbnailLimitBytes;

  useEffect(() => {
    if (!wanted) return;
    const el = box.current;
    if (!el || typeof IntersectionObserver === 'undefined') {
      setVisible(true);
      return;
    }
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setVisible(true);
        seen.disconnect();
      }
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [wanted, file.id]);

  useEffect(() => {
    if (!wanted || !visible) return;
    let live = true;
    let made = '';
    CloudApi.blob(file.id).then(
      (b) => {
        if (!live) return;
        made = URL.createObjectURL(b);
        setUrl(made);
      },
      () => {},
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
      setUrl('');
    };
  }, [wanted, visible, file.id]);

  return (
    <div className="qn-materials__thumb" ref={box}>
      {url ? <img src={url} alt={file.name} /> : <span className="qn-materials__kind">{kindLabel(file.kind)}</span>}
    </div>
  );
}

export function FileCard({ file, busy = false, onDownload, onDelete }: { file: DriveFile; busy?: boolean; onDownload: () => void; onDelete: () => void }) {
  return (
    <Card className="qn-materials__file" as="article" aria-label={`文件 ${file.name}`}>
      <FileThumbnail file={file} />
      <div className="qn-materials__name">{file.name}</div>
      <div className="qn-materials__muted">
        {formatBytes(file.size)} · {driveAppLabel(file.app)} · {file.created_at.slice(0, 10)}
      </div>
      <div className="qn-materials__actions">
        <Button size="sm" disabled={busy} onClick={onDownload}>
          下载
        </Button>
        <Button size="sm" variant="danger" disabled={busy} onClick={onDelete}>
          删除
        </Button>
      </div>
    </Card>
  );
}
