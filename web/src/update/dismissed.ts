// The version the user put off with "稍后": remembered across starts, read once when the banner
// mounts. A storage failure means no remembered dismissal.
import { DISMISSED_KEY, FAILURE_SHOWN_KEY, type UpdateInfo } from './service';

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

// The desktop program keeps its last failed install's text until the next attempt, so a page
// reloaded by the restart can show it. Shown once: the text a page showed at its mount is
// remembered, and a later page with the same text shows nothing; an attempt forgets it.
export function failureToShow(storage: () => Storage | undefined, text: string): string {
  if (!text) return '';
  let shown = '';
  try {
    shown = storage()?.getItem(FAILURE_SHOWN_KEY) ?? '';
  } catch {
    // nothing remembered
  }
  if (shown === text) return '';
  try {
    storage()?.setItem(FAILURE_SHOWN_KEY, text);
  } catch {
    // not remembered: shown again after the next reload
  }
  return text;
}

export function forgetShownFailure(storage: () => Storage | undefined): void {
  try {
    storage()?.setItem(FAILURE_SHOWN_KEY, '');
  } catch {
    // nothing to forget
  }
}
