import { describe, expect, it } from 'vitest';
import type { BuyinStatus, Product } from '../types';
import { emptyForm, foldProducts, initialProducts, type ProductsEvent, type ProductsFields } from './fold';

const product = (id: string, more: Partial<Product> = {}): Product => ({ id, title: `t-${id}`, sellingPoints: 'sp', price: '9', notes: 'n', image: '', ...more });
const status = (products: number): BuyinStatus => ({ loggedIn: true, windowOpen: true, captures: 1, products, lastAt: '' });
const fields = (over: Partial<ProductsFields> = {}): ProductsFields => ({ ...initialProducts, ...over });
const a = product('p-1');
const b = product('buyin-2', { image: 'cloud:f9' });

describe('foldProducts', () => {
  it.each<[string, Partial<ProductsFields>, ProductsEvent, Partial<ProductsFields>]>([
    ['a read asked', { loading: false }, { type: 'reading' }, { loading: true }],
    ['its list, after a failed read', { error: '超时' }, { type: 'read', list: [a] }, { products: [a], error: '', loading: false }],
    ['a failed read keeps the list', { products: [a] }, { type: 'readFailed', message: '超时' }, { products: [a], error: '超时', loading: false }],
    ['a quiet read, the newest', { products: [a], error: '超时' }, { type: 'quiet', status: status(2), list: [a, b] }, { status: status(2), products: [a, b], loading: false, error: '超时' }],
    ['a quiet read overtaken: the status only', { products: [a] }, { type: 'quiet', status: status(1), list: null }, { status: status(1), products: [a], loading: true }],
    ['a quiet read whose status failed', { status: status(1) }, { type: 'quiet', status: null, list: null }, { status: null }],
    [
      'a product into the form',
      { pickedName: '旧图.png' },
      { type: 'edit', product: product('p-1', { image: undefined }) },
      { editing: 'p-1', form: { title: 't-p-1', sellingPoints: 'sp', price: '9', notes: 'n', image: '' }, pickedName: '' },
    ],
    ['the form given up', { editing: 'p-1', form: { ...emptyForm, title: 'x' }, pickedName: 'y' }, { type: 'reset' }, { editing: null, form: emptyForm, pickedName: '' }],
    ['a field typed', { form: { ...emptyForm, title: '杯' } }, { type: 'form', patch: { price: '12' } }, { form: { ...emptyForm, title: '杯', price: '12' } }],
    ['the image cleared', { form: { ...emptyForm, image: 'cloud:f1' }, pickedName: '图' }, { type: 'clearImage' }, { form: emptyForm, pickedName: '' }],
    ['a drive image picked', { pickerOpen: true }, { type: 'picked', file: { id: 'f7', name: '封面.png' } }, { form: { ...emptyForm, image: 'cloud:f7' }, pickedName: '封面.png', pickerOpen: false }],
    ['the product in the form deleted', { editing: 'p-1', form: { ...emptyForm, title: 'x' } }, { type: 'removed', id: 'p-1' }, { editing: null, form: emptyForm }],
    ['another product deleted', { editing: 'p-1', form: { ...emptyForm, title: 'x' } }, { type: 'removed', id: 'buyin-2' }, { editing: 'p-1', form: { ...emptyForm, title: 'x' } }],
  ])('%s', (_name, before, event, want) => {
    const f = fields(before);
    expect(foldProducts(f, event)).toEqual({ ...f, ...want });
  });

  it.each<[string, Partial<ProductsFields>, ProductsEvent]>([
    ['a read asked while one is out', { loading: true }, { type: 'reading' }],
    ['the same filter', { filter: '杯' }, { type: 'filter', text: '杯' }],
    ['a delete of a product not in the form', { editing: null }, { type: 'removed', id: 'p-1' }],
  ])('what changes nothing keeps the record: %s', (_name, before, event) => {
    const f = fields(before);
    expect(foldProducts(f, event)).toBe(f);
  });
});
