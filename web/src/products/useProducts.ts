// The products page's requests: the list and the Buyin status read at opening, by "刷新", after
// every change and quietly every few seconds; the form's save, the deletes and the purge of the
// synced products; the console commands of the desktop program; and the sync step (the cart page
// a moment after the embedded view has been made). The fields fold in ./fold.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import { useLocation } from 'react-router';
import { BuyinView, ServerApi, errorMessage } from '../api';
import { useAction, useAlive, useLatestGate } from '../kit';
import type { Product } from '../types';
import { foldProducts, initialProducts, type ProductForm } from './fold';
import { cartPath, type ProductsTab } from './rules';

export interface ProductsApi {
  server: Pick<typeof ServerApi, 'listProducts' | 'createProduct' | 'updateProduct' | 'deleteProduct' | 'buyinStatus' | 'buyinPurge'>;
  consoles: Pick<typeof BuyinView, 'openBuyin' | 'reloginBuyin' | 'gotoBuyin' | 'embedBuyin' | 'hideBuyinEmbed'>;
}

export function useProducts(tab: ProductsTab, syncDelay: number, refreshEvery: number, given: ProductsApi) {
  const location = useLocation();
  const [fields, dispatch] = useReducer(foldProducts, initialProducts);
  const alive = useAlive();
  const api = useRef(given);
  api.current = given;
  const failed = (err: unknown) => dispatch({ type: 'error', message: errorMessage(err) });

  // The list is read at open, by "刷新", after every change and quietly every few seconds;
  // requests are numbered and only the answer to the newest one asked is taken, so a quiet read
  // sent before a delete never brings the deleted product back. A quiet read starts only while no
  // read is out: on a server slower than the period, each one would drop the answer before it.
  const lists = useLatestGate();
  const readsOut = useRef(0);
  const load = useCallback(async () => {
    const ticket = lists.next();
    dispatch({ type: 'reading' });
    readsOut.current++;
    try {
      const list = await api.current.server.listProducts();
      if (!lists.isLatest(ticket)) return;
      dispatch({ type: 'read', list });
    } catch (err) {
      if (!lists.isLatest(ticket)) return;
      dispatch({ type: 'readFailed', message: errorMessage(err) });
    } finally {
      readsOut.current--;
    }
  }, [lists]);

  useEffect(() => {
    void load();
    api.current.server.buyinStatus().then(
      (status) => alive() && dispatch({ type: 'status', status }),
      () => undefined,
    );
    const timer = window.setInterval(() => {
      if (readsOut.current > 0) return;
      const s = api.current.server;
      const ticket = lists.next();
      readsOut.current++;
      void Promise.all([s.listProducts().then((l) => l, () => null), s.buyinStatus().then((st) => st, () => null)]).then(([list, status]) => {
        readsOut.current--;
        if (!alive()) return;
        dispatch({ type: 'quiet', status, list: list && lists.isLatest(ticket) ? list : null });
      });
    }, refreshEvery);
    return () => window.clearInterval(timer);
  }, [load, refreshEvery, lists, alive]);

  // The sync step: the cart page a moment after the embedded view has been created.
  const sync = tab === 'buyin' && (location.state as { sync?: boolean } | null)?.sync === true;
  useEffect(() => {
    if (!sync) return;
    const timer = window.setTimeout(() => {
      api.current.consoles.gotoBuyin(cartPath).catch((err: unknown) => {
        if (alive()) dispatch({ type: 'error', message: errorMessage(err) });
      });
    }, syncDelay);
    return () => window.clearTimeout(timer);
  }, [sync, location.key, syncDelay, alive]);

  // A console command of the desktop program; one that went through clears the error if asked.
  const act = async (command: () => Promise<unknown>, clear = false) => {
    try {
      await command();
      if (alive() && clear) dispatch({ type: 'error', message: '' });
    } catch (err) {
      if (alive()) dispatch({ type: 'error', message: errorMessage(err) });
    }
  };

  const { form, editing } = fields;
  const saving = useAction(async () => {
    if (form.title.trim() === '') return;
    if (editing !== null) await api.current.server.updateProduct({ id: editing, ...form });
    else await api.current.server.createProduct({ id: '', ...form });
    if (!alive()) return;
    dispatch({ type: 'reset' });
    void load();
  }, failed);

  // One delete or purge at a time.
  const removing = useAction(async (id: string) => {
    await api.current.server.deleteProduct(id);
    if (!alive()) return;
    dispatch({ type: 'removed', id });
    void load();
  }, failed);

  const purge = async () => {
    await api.current.server.buyinPurge();
    if (alive()) void load();
  };

  return {
    fields,
    consoles: api.current.consoles,
    saving,
    removing,
    failed,
    purge,
    refresh: () => void load(),
    openBuyin: () => void act(() => api.current.consoles.openBuyin(), true),
    reloginBuyin: () => void act(() => api.current.consoles.reloginBuyin(), true),
    edit: (product: Product) => dispatch({ type: 'edit', product }),
    reset: () => dispatch({ type: 'reset' }),
    set: (patch: Partial<ProductForm>) => dispatch({ type: 'form', patch }),
    clearImage: () => dispatch({ type: 'clearImage' }),
    setFilter: (text: string) => dispatch({ type: 'filter', text }),
    openPicker: (open: boolean) => dispatch({ type: 'picker', open }),
    picked: (file: { id: string; name: string }) => dispatch({ type: 'picked', file }),
  };
}

export type Products = ReturnType<typeof useProducts>;
