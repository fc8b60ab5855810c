// A product's picture: a drive reference ("cloud:" and a file id) or an ordinary image URL,
// drawn as a square; an empty square while there is none.
import { useEffect, useState } from 'react';
import { cloudObjectUrl, driveRefId } from './drive';

export const goneFromDriveText = '图片已不在素材空间';

export interface ProductImageProps {
  src: string;
  size: number;
  radius?: number;
}

// The address to draw a picture from: a drive reference through the shared object URL of its
// file (one download per id), any other address as it is; `failed` when the drive file could
// not be read.
export function useImageUrl(src: string): { url: string; failed: boolean } {
  const id = driveRefId(src);
  const [held, setHeld] = useState<{ id: string; url: string; failed: boolean }>({ id: '', url: '', failed: false });
  useEffect(() => {
    if (id === undefined) return;
    let live = true;
    setHeld({ id, url: '', failed: false });
    cloudObjectUrl(id).then(
      (url) => {
        if (live) setHeld({ id, url, failed: false });
      },
      () => {
        if (live) setHeld({ id, url: '', failed: true });
      },
    );
    return () => {
      live = false;
    };
  }, [id]);
  if (id === undefined) return { url: src, failed: false };
  const mine = held.id === id;
  return { url: mine ? held.url : '', failed: mine && held.failed };
}

export function ProductImage({ src, size, radius = 6 }: ProductImageProps) {
  const { url, failed } = useImageUrl(src);
  // An address that does not load (gone, offline) shows the empty square, not a broken image.
  const [broken, setBroken] = useState('');
  const box = { width: size, height: size, borderRadius: radius, background: 'var(--qn-fill)', flex: 'none' } as const;
  if (url && url !== broken) {
    return (
      <img
        src={url}
        alt="商品封面"
        loading="lazy"
        referrerPolicy="no-referrer"
        onError={() => setBroken(url)}
        style={{ ...box, objectFit: 'cover', display: 'block' }}
      />
    );
  }
  return (
    <span
      className="qn-prodimg--empty"
      style={{ ...box, display: 'inline-block' }}
      title={failed ? goneFromDriveText : undefined}
      data-failed={failed ? 'true' : undefined}
    />
  );
}
