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

export function ProductImage({ src, size, radius = 6 }: ProductImageProps) {
  const id = driveRefId(src);
  const [held, setHeld] = useState<{ id: string; url: string; failed: boolean }>({ id: '', url: '', failed: false });
  // An address that does not load (gone, offline) shows the empty square, not a broken image.
  const [broken, setBroken] = useState('');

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

  const mine = id !== undefined && held.id === id;
  const url = id === undefined ? src : mine ? held.url : '';
  const failed = id !== undefined && mine && held.failed;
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
