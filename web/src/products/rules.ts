// The products page's derived values: the filter, the synced count and the Buyin status label.
import type { BuyinStatus, Product } from '../types';
import { palette } from '../kit/palette';

// The page's two views: the product list with its form, and the embedded Buyin console.
export type ProductsTab = 'list' | 'buyin';

export const syncedPrefix = 'buyin-';
export const cartPath = '/dashboard/merch-picking-cart';
export const syncDelayMs = 800;
export const quietRefreshMs = 5000;

export function filterProducts(products: Product[], filter: string): Product[] {
  const f = filter.trim().toLowerCase();
  if (!f) return products;
  return products.filter((p) => [p.title, p.sellingPoints, p.notes].join(' ').toLowerCase().includes(f));
}

export function syncedCount(products: Product[]): number {
  return products.filter((p) => p.id.startsWith(syncedPrefix)).length;
}

export function statusLabel(status: BuyinStatus | null): { text: string; color: string } {
  if (status?.loggedIn) {
    return {
      text: status.products > 0 ? `百应已登录 · 选品车 ${status.products} 个` : '百应已登录',
      color: palette.ok,
    };
  }
  if (status?.windowOpen) return { text: '百应待登录', color: '#d97706' };
  return { text: '百应未打开', color: palette.muted };
}
