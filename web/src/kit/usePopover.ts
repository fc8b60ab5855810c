// Open state of a pop-over that hangs from a button (top-bar menus, the alert bell): a click
// outside both, or Escape, closes it.
import { useClickOutside } from '@mantine/hooks';
import { useEffect, useState } from 'react';
import { useCoversMain } from './overlays';

export function usePopover() {
  const [open, setOpen] = useState(false);
  const [anchor, anchorRef] = useState<HTMLElement | null>(null);
  const [panel, panelRef] = useState<HTMLElement | null>(null);
  useCoversMain(open);
  useClickOutside(() => setOpen(false), ['mousedown', 'touchstart'], [anchor, panel]);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);
  return { open, setOpen, anchorRef, panelRef };
}
