// The products page: the product list with its edit form, and the Buyin console embedded in the
// page; the header carries the Buyin status and the console actions of the desktop program.
import './products.css';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { BuyinView, ServerApi, errorMessage } from '../api';
import { BuyinEmbedView } from '../buyin-view/BuyinEmbedView';
import { MaterialPicker, ProductImage, driveRef, driveRefId } from '../drive';
import { ActionButton, Button, Card, ErrorNote, FieldGroup, Field, FormButton, PageFrame, SegmentedControl, TextAreaField, TextField, useAction, useLatestGate } from '../kit';
import type { BuyinStatus, Product } from '../types';
import { cartPath, filterProducts, quietRefreshMs, statusLabel, syncDelayMs, syncedCount } from './rules';

type Tab = 'list' | 'buyin';
type Form = Omit<Product, 'id'>;

const emptyForm: Form = { title: '', sellingPoints: '', price: '', notes: '', image: '' };

export interface ProductsPageProps {
  tab: Tab;
  // Injectable timings; the defaults are the page's own.
  syncDelay?: number;
  refreshEvery?: number;
  server?: Pick<typeof ServerApi, 'listProducts' | 'createProduct' | 'updateProduct' | 'deleteProduct' | 'buyinStatus' | 'buyinPurge'>;
  consoles?: Pick<typeof BuyinView, 'openBuyin' | 'reloginBuyin' | 'gotoBuyin' | 'embedBuyin' | 'hideBuyinEmbed'>;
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
  const location = useLocation();
  const [products, setProducts] = useState<Product[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<string | null>(null);
  const [form, setForm] = useState<Form>(emptyForm);
  const [status, setStatus] = useState<BuyinStatus | null>(null);
  const [filter, setFilter] = useState('');
  const [pickerOpen, setPickerOpen] = useState(false);
  const [pickedName, setPickedName] = useState('');
  const mounted = useRef(true);
  const api = useRef({ server, consoles });
  api.current = { server, consoles };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The list is read at open, by "刷新", after every change and quietly every few seconds;
  // requests are numbered and only the answer to the newest one asked is taken, so a quiet read
  // sent before a delete never brings the deleted product back. A quiet read starts only while no
  // read is out: on a server slower than the period, each one would drop the answer before it.
  const lists = useLatestGate();
  const readsOut = useRef(0);
  const load = useCallback(async () => {
    const ticket = lists.next();
    setLoading(true);
    readsOut.current++;
    try {
      const list = await api.current.server.listProducts();
      if (!lists.isLatest(ticket)) return;
      setProducts(list);
      setError('');
      setLoading(false);
    } catch (err) {
      if (!lists.isLatest(ticket)) return;
      setError(errorMessage(err));
      setLoading(false);
    } finally {
      readsOut.current--;
    }
  }, [lists]);

  useEffect(() => {
    void load();
    api.current.server.buyinStatus().then(
      (s) => mounted.current && setStatus(s),
      () => undefined,
    );
    const timer = window.setInterval(() => {
      if (readsOut.current > 0) return;
      const s = api.current.server;
      const ticket = lists.next();
      readsOut.current++;
      void Promise.all([s.listProducts().then((l) => l, () => null), s.buyinStatus().then((st) => st, () => null)]).then(([list, st]) => {
        readsOut.current--;
        if (!mounted.current) return;
        setStatus(st);
        if (!list || !lists.isLatest(ticket)) return;
        setProducts(list);
        setLoading(false);
      });
    }, refreshEvery);
    return () => window.clearInterval(timer);
  }, [load, refreshEvery, lists]);

  // The sync step: the cart page a moment after the embedded view has been created.
  const sync = tab === 'buyin' && (location.state as { sync?: boolean } | null)?.sync === true;
  useEffect(() => {
    if (!sync) return;
    const timer = window.setTimeout(() => {
      api.current.consoles.gotoBuyin(cartPath).catch((err: unknown) => {
        if (mounted.current) setError(errorMessage(err));
      });
    }, syncDelay);
    return () => window.clearTimeout(timer);
  }, [sync, location.key, syncDelay]);

  const resetForm = () => {
    setEditing(null);
    setForm(emptyForm);
    setPickedName('');
  };

  const act = async (f: () => Promise<unknown>, clear = false) => {
    try {
      await f();
      if (mounted.current && clear) setError('');
    } catch (err) {
      if (mounted.current) setError(errorMessage(err));
    }
  };

  const failed = (err: unknown) => setError(errorMessage(err));
  const formHead = useRef<HTMLHeadingElement>(null);
  const saving = useAction(async () => {
    if (form.title.trim() === '') return;
    if (editing !== null) await api.current.server.updateProduct({ id: editing, ...form });
    else await api.current.server.createProduct({ id: '', ...form });
    if (!mounted.current) return;
    resetForm();
    void load();
  }, failed);

  // One delete or purge at a time.
  const removing = useAction(async (id: string) => {
    await api.current.server.deleteProduct(id);
    if (!mounted.current) return;
    if (editing === id) resetForm();
    void load();
  }, failed);

  const purge = async () => {
    await api.current.server.buyinPurge();
    if (mounted.current) void load();
  };

  const synced = syncedCount(products);
  const shown = filterProducts(products, filter);
  const trimmedFilter = filter.trim();
  const imageRef = driveRefId(form.image);
  const set = (patch: Partial<Form>) => setForm((f) => ({ ...f, ...patch }));

  return (
    <div data-page={`ProductsPage:${tab}`}>
      <PageFrame
        title="商品管理"
        subtitle="商品直接来自巨量百应选品车:在百应里加入或移出选品车,再点「同步选品车」"
        actions={
          <>
            <BuyinStatusBadge status={status} />
            <FormButton title="在独立窗口打开百应(开播等需要更大空间的操作)" onClick={() => void act(() => api.current.consoles.openBuyin(), true)}>
              独立窗口打开百应
            </FormButton>
            <FormButton
              title="清除百应的登录状态并回到扫码登录页(账号过期、页面提示加载失败时用)"
              onClick={() => {
                navigate('/products/buyin');
                void act(() => api.current.consoles.reloginBuyin(), true);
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
            <Button onClick={() => void load()}>刷新</Button>
            <ActionButton variant="danger" title="删除所有从选品车同步来的商品" disabled={synced === 0 || removing.busy} onAction={purge} onError={failed}>
              清空同步
            </ActionButton>
          </div>
        </div>
        {error ? <ErrorNote message={error} /> : null}
        {tab === 'buyin' ? (
          <BuyinEmbedView commands={api.current.consoles} />
        ) : (
          <div className="qn-products__columns">
            <div className="qn-products__list">
              <TextField value={filter} onChange={setFilter} placeholder="筛选已导入 / 手动录入的商品…" ariaLabel="筛选商品" />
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
                      shown.map((p) => (
                        <tr key={p.id} data-product={p.id}>
                          <td>
                            <div className="qn-products__title">
                              <ProductImage src={p.image} size={48} />
                              <span>{p.title}</span>
                            </div>
                          </td>
                          <td className="qn-products__price">{p.price}</td>
                          <td className="qn-products__muted qn-products__points">{p.sellingPoints}</td>
                          <td className="qn-products__actions">
                            <div className="qn-products__row-actions">
                              <Button
                                size="sm"
                                onClick={() => {
                                  setEditing(p.id);
                                  setForm({ title: p.title, sellingPoints: p.sellingPoints, price: p.price, notes: p.notes, image: p.image ?? '' });
                                  setPickedName('');
                                  // From far down the list the form is out of sight: bring it in.
                                  formHead.current?.scrollIntoView({ block: 'nearest' });
                                }}
                              >
                                编辑
                              </Button>
                              <Button size="sm" variant="danger" disabled={removing.busy} onClick={() => void removing.run(p.id)}>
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
            <Card className="qn-products__form" aria-label="商品表单">
              <h2 className="qn-products__heading" ref={formHead}>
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
                  <Button size="sm" onClick={() => setPickerOpen(true)}>
                    从素材空间选
                  </Button>
                  {form.image ? (
                    <Button
                      size="sm"
                      onClick={() => {
                        set({ image: '' });
                        setPickedName('');
                      }}
                    >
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
                  <Button disabled={saving.busy} onClick={resetForm}>
                    取消
                  </Button>
                ) : null}
              </div>
            </Card>
          </div>
        )}
      </PageFrame>
      <MaterialPicker
        opened={pickerOpen}
        kind="image"
        title="从素材空间选图片"
        accept="image/*"
        onClose={() => setPickerOpen(false)}
        onPick={(file) => {
          set({ image: driveRef(file.id) });
          setPickedName(file.name);
          setPickerOpen(false);
        }}
      />
    </div>
  );
}
