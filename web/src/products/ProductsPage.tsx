// The products page: the product list with its edit form, and the Buyin console embedded in the
// page; the header carries the Buyin status and the console actions of the desktop program. The
// page's state and requests are ./useProducts'.
import './products.css';
import { useRef } from 'react';
import { useNavigate } from 'react-router';
import { BuyinView, ServerApi } from '../api';
import { BuyinEmbedView } from '../buyin-view/BuyinEmbedView';
import { MaterialPicker, ProductImage, driveRefId } from '../drive';
import { ActionButton, Button, Card, ErrorNote, FieldGroup, Field, FormButton, PageFrame, SegmentedControl, TextAreaField, TextField } from '../kit';
import type { BuyinStatus } from '../types';
import { filterProducts, quietRefreshMs, statusLabel, syncDelayMs, syncedCount, type ProductsTab } from './rules';
import { useProducts, type Products, type ProductsApi } from './useProducts';

type Tab = ProductsTab;

export interface ProductsPageProps {
  tab: Tab;
  // Injectable timings; the defaults are the page's own.
  syncDelay?: number;
  refreshEvery?: number;
  server?: ProductsApi['server'];
  consoles?: ProductsApi['consoles'];
}

export function BuyinStatusBadge({ status }: { status: BuyinStatus | null }) {
  const { text, color } = statusLabel(status);
  return (
    <span className="qn-products__status" style={{ color }}>
      {'● ' + text}
    </span>
  );
}

export function ProductsPage({ tab, syncDelay = syncDelayMs, refreshEvery = quietRefreshMs, server = ServerApi, consoles = BuyinView }: ProductsPageProps) {
  const navigate = useNavigate();
  const p = useProducts(tab, syncDelay, refreshEvery, { server, consoles });
  const { products, status, error, pickerOpen } = p.fields;
  const synced = syncedCount(products);
  // From far down the list the form is out of sight: an edit brings it in.
  const formHead = useRef<HTMLHeadingElement>(null);

  return (
    <div data-page={`ProductsPage:${tab}`}>
      <PageFrame
        title="商品管理"
        subtitle="商品直接来自巨量百应选品车:在百应里加入或移出选品车,再点「同步选品车」"
        actions={
          <>
            <BuyinStatusBadge status={status} />
            <FormButton title="在独立窗口打开百应(开播等需要更大空间的操作)" onClick={p.openBuyin}>
              独立窗口打开百应
            </FormButton>
            <FormButton
              title="清除百应的登录状态并回到扫码登录页(账号过期、页面提示加载失败时用)"
              onClick={() => {
                navigate('/products/buyin');
                p.reloginBuyin();
              }}
            >
              重新登录百应
            </FormButton>
            <FormButton variant="primary" title="打开百应选品车页,把选品车里的商品同步到这里" onClick={() => navigate('/products/buyin', { state: { sync: true } })}>
              同步选品车
            </FormButton>
          </>
        }
      >
        <div className="qn-products__toolbar">
          <SegmentedControl<Tab>
            ariaLabel="商品视图"
            value={tab}
            onChange={(v) => navigate(v === 'list' ? '/products' : '/products/buyin')}
            options={[
              { value: 'list', label: products.length > 0 ? `选品车商品 ${products.length}` : '选品车商品' },
              { value: 'buyin', label: '巨量百应' },
            ]}
          />
          <div className="qn-products__tools">
            <Button onClick={p.refresh}>刷新</Button>
            <ActionButton variant="danger" title="删除所有从选品车同步来的商品" disabled={synced === 0 || p.removing.busy} onAction={p.purge} onError={p.failed}>
              清空同步
            </ActionButton>
          </div>
        </div>
        {error ? <ErrorNote message={error} /> : null}
        {tab === 'buyin' ? (
          <BuyinEmbedView commands={p.consoles} />
        ) : (
          <div className="qn-products__columns">
            <ProductList p={p} onEdit={() => formHead.current?.scrollIntoView({ block: 'nearest' })} />
            <ProductFormCard p={p} head={formHead} />
          </div>
        )}
      </PageFrame>
      <MaterialPicker
        opened={pickerOpen}
        kind="image"
        title="从素材空间选图片"
        accept="image/*"
        onClose={() => p.openPicker(false)}
        onPick={(file) => p.picked(file)}
      />
    </div>
  );
}

// The filter and the table of products, each with its edit and delete.
function ProductList({ p, onEdit }: { p: Products; onEdit: () => void }) {
  const { products, loading, filter } = p.fields;
  const shown = filterProducts(products, filter);
  const trimmedFilter = filter.trim();
  return (
    <div className="qn-products__list">
      <TextField value={filter} onChange={p.setFilter} placeholder="筛选已导入 / 手动录入的商品…" ariaLabel="筛选商品" />
      <Card className="qn-products__card">
        <table className="qn-products__table">
          <thead>
            <tr>
              <th>标题</th>
              <th className="qn-products__price">价格</th>
              <th className="qn-products__points">卖点</th>
              <th className="qn-products__actions">操作</th>
            </tr>
          </thead>
          <tbody>
            {loading ? (
              <tr>
                <td colSpan={4}>加载中…</td>
              </tr>
            ) : products.length === 0 ? (
              <tr>
                <td colSpan={4} className="qn-products__muted">
                  暂无商品：在「巨量百应」里把商品加入选品车，再点「同步选品车」；或在右侧手动添加。
                </td>
              </tr>
            ) : shown.length === 0 ? (
              <tr>
                <td colSpan={4} className="qn-products__muted">
                  {'没有匹配「' + trimmedFilter + '」的商品。'}
                </td>
              </tr>
            ) : (
              shown.map((product) => (
                <tr key={product.id} data-product={product.id}>
                  <td>
                    <div className="qn-products__title">
                      <ProductImage src={product.image} size={48} />
                      <span>{product.title}</span>
                    </div>
                  </td>
                  <td className="qn-products__price">{product.price}</td>
                  <td className="qn-products__muted qn-products__points">{product.sellingPoints}</td>
                  <td className="qn-products__actions">
                    <div className="qn-products__row-actions">
                      <Button
                        size="sm"
                        onClick={() => {
                          p.edit(product);
                          onEdit();
                        }}
                      >
                        编辑
                      </Button>
                      <Button size="sm" variant="danger" disabled={p.removing.busy} onClick={() => void p.removing.run(product.id)}>
                        删除
                      </Button>
                    </div>
                  </td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </Card>
    </div>
  );
}

// The form of a new product, or of the one being edited.
function ProductFormCard({ p, head }: { p: Products; head: React.RefObject<HTMLHeadingElement | null> }) {
  const { form, editing, pickedName } = p.fields;
  const { saving, set } = p;
  const imageRef = driveRefId(form.image);
  return (
    <Card className="qn-products__form" aria-label="商品表单">
      <h2 className="qn-products__heading" ref={head}>
        {editing !== null ? '编辑商品' : '新增商品'}
      </h2>
      <Field label="标题">
        <TextField value={form.title} onChange={(title) => set({ title })} placeholder="商品名称" ariaLabel="标题" />
      </Field>
      <Field label="价格">
        <TextField value={form.price} onChange={(price) => set({ price })} placeholder="例如 99.9" ariaLabel="价格" />
      </Field>
      <Field label="卖点">
        <TextAreaField value={form.sellingPoints} onChange={(sellingPoints) => set({ sellingPoints })} placeholder="核心卖点，多个用换行或逗号分隔" ariaLabel="卖点" />
      </Field>
      <Field label="备注">
        <TextAreaField value={form.notes} onChange={(notes) => set({ notes })} placeholder="可选备注" ariaLabel="备注" />
      </Field>
      <FieldGroup label="封面图" hint="选品车同步的商品会自动带封面;手动录入可填链接,或用素材空间的图片">
        <div className="qn-products__image-row">
          {form.image ? <ProductImage src={form.image} size={40} /> : null}
          <Button size="sm" onClick={() => p.openPicker(true)}>
            从素材空间选
          </Button>
          {form.image ? (
            <Button size="sm" onClick={p.clearImage}>
              清除
            </Button>
          ) : null}
        </div>
        {imageRef !== undefined ? (
          <div className="qn-products__picked">{'已选素材空间图片:' + (pickedName || imageRef)}</div>
        ) : (
          <TextField value={form.image} onChange={(image) => set({ image })} placeholder="https://…" ariaLabel="封面图链接" />
        )}
      </FieldGroup>
      <div className="qn-products__form-actions">
        <Button variant="primary" disabled={form.title.trim() === '' || saving.busy} onClick={() => void saving.run()}>
          {saving.busy ? '保存中…' : editing !== null ? '保存' : '添加'}
        </Button>
        {editing !== null ? (
          <Button disabled={saving.busy} onClick={p.reset}>
            取消
          </Button>
        ) : null}
      </div>
    </Card>
  );
}
