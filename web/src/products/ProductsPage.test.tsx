// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderThemed } from '../testing/render';
import type { Product } from '../types';
import { ProductsPage } from './ProductsPage';
import { filterProducts, statusLabel } from './rules';

const product = (id: string, title: string, more: Partial<Product> = {}): Product => ({
  id,
  title,
  sellingPoints: '',
  price: '',
  notes: '',
  image: '',
  ...more,
});

describe('rules', () => {
  const list = [product('p-1', '帆布包', { notes: 'xx abc yy' }), product('buyin-2', '水杯')];
  it.each([
    ['  ABC ', ['p-1']],
    ['   ', ['p-1', 'buyin-2']],
    ['水', ['buyin-2']],
    ['none', []],
  ])('the filter %j shows %j', (f, ids) => {
    expect(filterProducts(list, f).map((p) => p.id)).toStrictEqual(ids);
  });
  it.each([
    [null, '百应未打开'],
    [{ loggedIn: false, windowOpen: true, captures: 0, products: 0, lastAt: '' }, '百应待登录'],
    [{ loggedIn: true, windowOpen: true, captures: 1, products: 0, lastAt: '' }, '百应已登录'],
    [{ loggedIn: true, windowOpen: true, captures: 1, products: 4, lastAt: '' }, '百应已登录 · 选品车 4 个'],
  ])('status %j reads %j', (s, text) => {
    expect(statusLabel(s).text).toBe(text);
  });
});

function fakeServer(initial: Product[]) {
  let list = initial;
  return {
    listProducts: vi.fn(async () => list),
    createProduct: vi.fn(async (p: Product) => p),
    updateProduct: vi.fn(async (p: Product) => p),
    deleteProduct: vi.fn(async (id: string) => {
      list = list.filter((p) => p.id !== id);
    }),
    buyinStatus: vi.fn(async () => ({ loggedIn: false, windowOpen: false, captures: 0, products: 0, lastAt: '' })),
    buyinPurge: vi.fn(async () => {
      const before = list.length;
      list = list.filter((p) => !p.id.startsWith('buyin-'));
      return { deleted: before - list.length };
    }),
  };
}

function fakeConsoles() {
  return {
    openBuyin: vi.fn(async () => {}),
    reloginBuyin: vi.fn(async () => {}),
    gotoBuyin: vi.fn(async (_path: string) => {}),
    embedBuyin: vi.fn(async () => {}),
    hideBuyinEmbed: vi.fn(async () => {}),
  };
}

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

function show(server: ReturnType<typeof fakeServer>, consoles = fakeConsoles(), at = '/products') {
  renderThemed(
    <MemoryRouter initialEntries={[at]}>
      <Routes>
        <Route path="/products" element={<ProductsPage tab="list" server={server} consoles={consoles} />} />
        <Route path="/products/buyin" element={<ProductsPage tab="buyin" server={server} consoles={consoles} />} />
      </Routes>
    </MemoryRouter>,
  );
  return consoles;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('ProductsPage', () => {
  it('counts the products in the tab, purges the synced ones and keeps the typed-in one', async () => {
    const server = fakeServer([product('buyin-1', '水杯'), product('buyin-2', '雨伞'), product('p-3', '帆布包')]);
    show(server);
    await flush();
    expect(screen.getByRole('button', { name: '选品车商品 3' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '清空同步' }));
    await flush();
    expect(server.buyinPurge).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: '选品车商品 1' })).toBeTruthy();
    expect(screen.getByText('帆布包')).toBeTruthy();
    expect(screen.getByRole('button', { name: '清空同步' })).toHaveProperty('disabled', true);
  });

  it('with no products: no number, purge disabled, the empty row', async () => {
    show(fakeServer([]));
    await flush();
    expect(screen.getByRole('button', { name: '选品车商品' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '清空同步' })).toHaveProperty('disabled', true);
    expect(screen.getByText('暂无商品：在「巨量百应」里把商品加入选品车，再点「同步选品车」；或在右侧手动添加。')).toBeTruthy();
  });

  it('saves only a title with a character, as typed; a failed save keeps the form', async () => {
    const server = fakeServer([]);
    server.createProduct.mockRejectedValueOnce(new Error('磁盘已满'));
    show(server);
    await flush();
    const add = () => screen.getByRole('button', { name: '添加' });
    fireEvent.change(screen.getByRole('textbox', { name: '标题' }), { target: { value: '   ' } });
    expect(add()).toHaveProperty('disabled', true);
    fireEvent.change(screen.getByRole('textbox', { name: '标题' }), { target: { value: '  帆布包' } });
    fireEvent.click(add());
    await flush();
    expect(screen.getByText('磁盘已满')).toBeTruthy();
    expect(screen.getByRole('textbox', { name: '标题' })).toHaveProperty('value', '  帆布包');
    fireEvent.click(add());
    await flush();
    expect(server.createProduct).toHaveBeenLastCalledWith({ id: '', title: '  帆布包', sellingPoints: '', price: '', notes: '', image: '' });
    expect(screen.getByRole('textbox', { name: '标题' })).toHaveProperty('value', '');
  });

  it('cancelling an edit stores nothing and empties the form', async () => {
    const server = fakeServer([product('p-1', '帆布包', { image: 'https://img.example/a.png' })]);
    show(server);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: '编辑' }));
    expect(screen.getByText('编辑商品')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '清除' }));
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    expect(server.updateProduct).not.toHaveBeenCalled();
    expect(screen.getByText('新增商品')).toBeTruthy();
    expect(screen.getByRole('textbox', { name: '标题' })).toHaveProperty('value', '');
  });

  it('the sync goes to the cart 800 ms after entering the Buyin tab, and leaving earlier cancels it', async () => {
    const consoles = show(fakeServer([]));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: '同步选品车' }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(799)));
    expect(consoles.gotoBuyin).not.toHaveBeenCalled();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(consoles.gotoBuyin).toHaveBeenCalledExactlyOnceWith('/dashboard/merch-picking-cart');

    fireEvent.click(screen.getByRole('button', { name: '同步选品车' }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    fireEvent.click(screen.getByRole('button', { name: '选品车商品' }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    expect(consoles.gotoBuyin).toHaveBeenCalledTimes(1);
  });

  it('a server slower than the quiet refresh still fills the list: no read starts while one is out', async () => {
    const server = fakeServer([product('p-1', '帆布包')]);
    const slow = async () => {
      await new Promise((r) => setTimeout(r, 7000));
      return [product('p-1', '帆布包')];
    };
    server.listProducts.mockImplementation(slow);
    show(server);
    await act(async () => void (await vi.advanceTimersByTimeAsync(6999)));
    expect(screen.queryByText('帆布包')).toBeNull();
    expect(server.listProducts).toHaveBeenCalledTimes(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(screen.getByText('帆布包')).toBeTruthy();
    // The next quiet read at 10 s, none at 15 s while it is out, one at 20 s after its answer.
    await act(async () => void (await vi.advanceTimersByTimeAsync(13_000)));
    expect(server.listProducts).toHaveBeenCalledTimes(3);
  });

  it('the quiet refresh keeps the list when it fails and shows no error', async () => {
    const server = fakeServer([product('p-1', '帆布包')]);
    show(server);
    await flush();
    server.listProducts.mockRejectedValueOnce(new Error('offline'));
    await act(async () => void (await vi.advanceTimersByTimeAsync(5000)));
    expect(screen.getByText('帆布包')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
