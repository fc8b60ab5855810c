// The products page's state as one record, and how each read, each answer and each edit of the
// form fold into it. Pure: the page's hook (./useProducts) sends the requests and keeps the record.
import { driveRef } from '../drive';
import { patched } from '../kit/fold';
import type { BuyinStatus, Product } from '../types';

export type ProductForm = Omit<Product, 'id'>;

export const emptyForm: ProductForm = { title: '', sellingPoints: '', price: '', notes: '', image: '' };

export interface ProductsFields {
  products: Product[];
  loading: boolean; // a read asked with "刷新" (or at opening, or after a change) is out
  error: string;
  editing: string | null; // the product in the form, null for a new one
  form: ProductForm;
  status: BuyinStatus | null;
  filter: string;
  pickerOpen: boolean;
  // The name of the drive file picked as the image (its reference alone names only its id).
  pickedName: string;
}

export const initialProducts: ProductsFields = {
  products: [],
  loading: true,
  error: '',
  editing: null,
  form: emptyForm,
  status: null,
  filter: '',
  pickerOpen: false,
  pickedName: '',
};

export type ProductsEvent =
  | { type: 'reading' }
  | { type: 'read'; list: Product[] }
  | { type: 'readFailed'; message: string }
  // A quiet read: the Buyin status always (null when it failed), the list when it is the newest.
  | { type: 'quiet'; status: BuyinStatus | null; list: Product[] | null }
  | { type: 'status'; status: BuyinStatus }
  | { type: 'error'; message: string }
  | { type: 'edit'; product: Product }
  // The form saved or given up: a new product's again.
  | { type: 'reset' }
  | { type: 'form'; patch: Partial<ProductForm> }
  | { type: 'clearImage' }
  | { type: 'filter'; text: string }
  | { type: 'picker'; open: boolean }
  | { type: 'picked'; file: { id: string; name: string } }
  | { type: 'removed'; id: string };

const reset = (f: ProductsFields) => patched(f, { editing: null, form: emptyForm, pickedName: '' });

export function foldProducts(f: ProductsFields, e: ProductsEvent): ProductsFields {
  switch (e.type) {
    case 'reading':
      return patched(f, { loading: true });
    case 'read':
      return patched(f, { products: e.list, error: '', loading: false });
    case 'readFailed':
      return patched(f, { error: e.message, loading: false });
    case 'quiet':
      return e.list ? patched(f, { status: e.status, products: e.list, loading: false }) : patched(f, { status: e.status });
    case 'status':
      return patched(f, { status: e.status });
    case 'error':
      return patched(f, { error: e.message });
    case 'edit': {
      const p = e.product;
      const form = { title: p.title, sellingPoints: p.sellingPoints, price: p.price, notes: p.notes, image: p.image ?? '' };
      return patched(f, { editing: p.id, form, pickedName: '' });
    }
    case 'reset':
      return reset(f);
    case 'form':
      return patched(f, { form: { ...f.form, ...e.patch } });
    case 'clearImage':
      return patched(f, { form: { ...f.form, image: '' }, pickedName: '' });
    case 'filter':
      return patched(f, { filter: e.text });
    case 'picker':
      return patched(f, { pickerOpen: e.open });
    case 'picked':
      return patched(f, { form: { ...f.form, image: driveRef(e.file.id) }, pickedName: e.file.name, pickerOpen: false });
    case 'removed':
      return f.editing === e.id ? reset(f) : f;
  }
}
