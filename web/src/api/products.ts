// Products. Ids go into paths as they are.
import type { Product } from '../types';
import type { RequestJson } from './request';

export const productRoutes = (req: RequestJson) => ({
  listProducts: () => req<Product[]>('GET', '/api/products'),
  createProduct: (p: Product) => req<Product>('POST', '/api/products', p),
  updateProduct: (p: Product) => req<Product>('PUT', `/api/products/${p.id}`, p),
  deleteProduct: (id: string) => req<void>('DELETE', `/api/products/${id}`),
});
