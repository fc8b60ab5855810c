// Which start-up notices the strip shows: the newest few, and how many more wait behind them
// (a disk that damaged many files must not cover the page with strips).
import type { Notice } from '../types';

// The most notices the strip shows at once.
export const shownAtMost = 3;

// The newest notices first (of two with the same time, the one the server listed later), at most
// `most` of them, and the number of the rest.
export function newestNotices(list: readonly Notice[], most = shownAtMost): { shown: Notice[]; more: number } {
  const newest = [...list].reverse().sort((a, b) => b.at - a.at);
  return { shown: newest.slice(0, most), more: Math.max(0, newest.length - most) };
}
