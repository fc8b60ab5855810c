// What the pages share about drive files: their tables, the byte formatter, the drive reference
// of a product image and one download per file id for the object URLs of their content.
import { CloudApi } from '../api';

// The applications that share the account's drive; ours, which stores the uploads, first.
export const DriveSourceApps: readonly { id: string; label: string }[] = [
  { id: 'live', label: 'Tovanne Dari 直播' },
  { id: 'zado', label: 'Zado' },
  { id: 'studio', label: '创作工作台' },
  { id: 'web', label: '网页版' },
];

export const driveAppLabel = (id: string) => DriveSourceApps.find((a) => a.id === id)?.label ?? id;

export const FileKindLabels: readonly { kind: string; label: string }[] = [
  { kind: 'image', label: '图片' },
  { kind: 'video', label: '视频' },
  { kind: 'audio', label: '音频' },
  { kind: 'text', label: '文本' },
  { kind: 'other', label: '其他' },
];

export const fileKindLabel = (kind: string) => FileKindLabels.find((k) => k.kind === kind)?.label ?? kind;

const units = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1)} ${units[u]}`;
}

export const driveRefPrefix = 'cloud:';

// The drive file id of a reference ("cloud:" and the id), or undefined for anything else.
export function driveRefId(src: string): string | undefined {
  return src.startsWith(driveRefPrefix) ? src.slice(driveRefPrefix.length) : undefined;
}

export const driveRef = (id: string) => driveRefPrefix + id;

export interface ObjectUrlDeps {
  blob: (id: string) => Promise<Blob>;
  create: (b: Blob) => string;
  revoke: (url: string) => void;
}

// Object URLs of drive file contents: one download per id, shared by concurrent callers; a
// failed one is forgotten so that the next call tries again.
export class DriveObjectUrls {
  private readonly entries = new Map<string, Promise<string>>();

  constructor(private readonly deps: ObjectUrlDeps) {}

  get(id: string): Promise<string> {
    const hit = this.entries.get(id);
    if (hit) return hit;
    const p = this.deps.blob(id).then((b) => this.deps.create(b));
    this.entries.set(id, p);
    p.catch(() => {
      if (this.entries.get(id) === p) this.entries.delete(id);
    });
    return p;
  }

  forget(id: string): void {
    const p = this.entries.get(id);
    if (!p) return;
    this.entries.delete(id);
    p.then(
      (url) => this.deps.revoke(url),
      () => {},
    );
  }
}

const urls = new DriveObjectUrls({
  blob: (id) => CloudApi.blob(id),
  create: (b) => URL.createObjectURL(b),
  revoke: (u) => URL.revokeObjectURL(u),
});

export const cloudObjectUrl = (id: string) => urls.get(id);
export const forgetCloudObjectUrl = (id: string) => urls.forget(id);
