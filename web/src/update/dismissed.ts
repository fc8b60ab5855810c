// The version the user put off with "稍后": remembered across starts, read once when the banner
// mounts. A storage failure means no remembered dismissal.
import { DISMISSED_KEY, type UpdateInfo } from './service';

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'>;

export function readDismissed(storage: () => Storage | undefined): string {
  try {
    return storage()?.getItem(DISMISSED_KEY) ?? '';
  } catch {
    return '';
  }
}

export function writeDismissed(storage: () => Storage | undefined, version: string): void {
  try {
    storage()?.setItem(DISMISSED_KEY, version);
  } catch {
    // not remembered
  }
}

// What the banner shows after a check: the update found, unless it is the version dismissed at
// mount; otherwise what it showed before.
export function afterCheck(shown: UpdateInfo | null, found: UpdateInfo | null, dismissedAtMount: string): UpdateInfo | null {
  if (found && found.version !== dismissedAtMount) return found;
  return shown;
}
