// The room wizard: its frame (stepper, loading, the stored room read afresh for every step) and
// the basic and products steps. The room exists on the server from the first save of the basic
// step; every later step saves its own share and moves on, so a room can be left as a draft.
import { useEffect, useMemo, useState } from 'react';
import { Link, useLocation, useNavigate, useParams } from 'react-router';
import { errorMessage, RoomApi, ServerApi } from '../api';
import { Button, Card, EmptyNote, ErrorNote, Field, FieldGroup, PageFrame, SegmentedControl, SelectField, TextAreaField, TextField, cx, sameValue, useAction, useAlive } from '../kit';
import { DateTimeField } from '../kit/DateTimeField';
import { ProductImage } from '../drive';
import type { Product, RoomDetail } from '../types';
import { savingText, useReportUnsaved, useStepNavigate, WizardFooter, WizardStepper, type StepProps } from './common';
import { RoomHostStep } from './HostStep';
import {
  backSaveText,
  basicFormOf,
  basicRecord,
  canSaveBasic,
  initialSource,
  movePicked,
  priceText,
  productsPayload,
  roomCategories,
  shownProducts,
  stepOf,
  stepPath,
  toggleFocus,
  togglePicked,
  two,
  type BasicForm,
  type Picked,
  type ProductSource,
  type StepId,
  wizardCreating,
  wizardTitle,
} from './rules';
import { RoomScriptsStep } from './ScriptsStep';
import './wizard.css';

export function RoomWizardPage({ isNew }: { isNew?: boolean }) {
  const params = useParams();
  const id = isNew ? '' : (params.id ?? '');
  const step: StepId = isNew ? 'basic' : stepOf(params.step);
  const key = `${id}/${step}`;
  // What was read for which room and step: a step never sees the room read for another one,
  // not even in the render before the new read starts.
  const [loaded, setLoaded] = useState<{ key: string; detail: RoomDetail | null; error: string }>({ key: '', detail: null, error: '' });
  const detail = loaded.key === key ? loaded.detail : null;
  const error = loaded.key === key ? loaded.error : '';
  const creating = wizardCreating(!id, detail?.displayStatus, useLocation().state);
  // Whether the step shown holds edits not yet saved (it says so as it changes).
  const [unsaved, setUnsaved] = useState(false);

  // Every room and step reads the stored room afresh; an answer for an earlier one is dropped.
  useEffect(() => {
    if (!id) return;
    let current = true;
    RoomApi.get(id).then(
      (d) => current && setLoaded({ key, detail: d, error: '' }),
      (err) => current && setLoaded({ key, detail: null, error: errorMessage(err) }),
    );
    return () => {
      current = false;
    };
  }, [id, key]);

  let body = null;
  if (id && !detail && !error) {
    body = (
      <Card>
        <EmptyNote>加载中…</EmptyNote>
      </Card>
    );
  } else if (step === 'basic' && (!id || detail)) {
    body = <RoomBasicStep key={key} detail={detail} creating={creating} onUnsaved={setUnsaved} />;
  } else if (detail && detail.id === id) {
    if (step === 'products') body = <RoomProductsStep key={key} detail={detail} creating={creating} onUnsaved={setUnsaved} />;
    if (step === 'scripts') body = <RoomScriptsStep key={key} detail={detail} creating={creating} onUnsaved={setUnsaved} />;
    if (step === 'host') body = <RoomHostStep key={key} detail={detail} creating={creating} onUnsaved={setUnsaved} />;
  }

  return (
    <div data-page={isNew ? 'RoomWizardPage:new' : `RoomWizardPage:${step}`}>
      <PageFrame title={wizardTitle(creating)} subtitle={detail?.name} unsaved={unsaved && body !== null}>
        <div className="qn-wz">
          <WizardStepper current={step} />
          {error ? <ErrorNote message={error} /> : null}
          {body}
        </div>
      </PageFrame>
    </div>
  );
}

// ---- basic step

export function RoomBasicStep({ detail, creating, onUnsaved }: Omit<StepProps, 'detail'> & { detail: RoomDetail | null }) {
  const navigate = useNavigate();
  const go = useStepNavigate(creating);
  const [form, setForm] = useState<BasicForm>(() => basicFormOf(detail));
  const [error, setError] = useState('');
  useReportUnsaved(!sameValue(form, basicFormOf(detail)), onUnsaved);
  const { busy: saving, run: save } = useAction(
    async (then: (roomId: string) => string) => {
      const record = basicRecord(form, detail);
      const stored = detail ? await RoomApi.update(record) : await RoomApi.create(record);
      go(then(stored.id));
    },
    (err) => setError(errorMessage(err)),
    { leaves: true },
  );
  const set = (patch: Partial<BasicForm>) => setForm((f) => ({ ...f, ...patch }));
  const allowed = canSaveBasic(form, saving);

  return (
    <>
      <Card aria-label="直播间基本信息" className="qn-wz-basic">
        <h2 className="qn-wz-h2">直播间基本信息</h2>
        {error ? <ErrorNote message={error} /> : null}
        <div className="qn-wz-fields">
          <Field
            label={
              <>
                直播间名称<span className="qn-wz-required">*</span>
              </>
            }
          >
            <TextField id="room-name" value={form.name} placeholder="例如 秋冬保暖专场" onChange={(name) => set({ name })} />
          </Field>
          <Field label="直播类目">
            <SelectField
              id="room-category"
              options={[
                { value: '', label: '请选择直播类目' },
                ...roomCategories.map((c) => ({ value: c, label: c })),
                ...(form.category && !roomCategories.includes(form.category) ? [{ value: form.category, label: form.category }] : []),
              ]}
              value={form.category}
              onChange={(category) => set({ category })}
            />
          </Field>
          <Field label="开播抖音号" hint="评论管理用它定位你的直播间">
            <TextField id="room-account" value={form.douyinAccount} placeholder="抖音号或昵称" onChange={(douyinAccount) => set({ douyinAccount })} />
          </Field>
          <Field label="计划开播时间" hint="会显示在直播间排期日历上">
            <DateTimeField id="room-planned" ariaLabel="计划开播时间" value={form.plannedAt} onChange={(plannedAt) => set({ plannedAt })} />
          </Field>
        </div>
        <Field label="本场主题与福利" hint="AI 生成话术时会引用这里的活动和福利,写得越具体,话术越贴合本场。">
          <TextAreaField
            id="room-theme"
            rows={4}
            value={form.theme}
            placeholder="例如:秋冬上新专场,全场满 199 减 30;前 100 单加送暖手宝"
            onChange={(theme) => set({ theme })}
          />
        </Field>
        <FieldGroup label="直播循环方式">
          <div className="qn-wz-radios" role="radiogroup">
            {(
              [
                ['sequence', '按商品顺序循环讲解', '讲完最后一个商品后回到第一个'],
                ['focus', '主推单品循环', '只循环一个主推商品,在下一步选择主推'],
              ] as const
            ).map(([value, title, note]) => (
              <label key={value} className={cx('qn-wz-radio', form.loopMode === value && 'is-selected')}>
                <input type="radio" name="loopMode" value={value} checked={form.loopMode === value} onChange={() => set({ loopMode: value })} />
                <span>
                  <strong>{title}</strong>
                  <span className="qn-muted">{note}</span>
                </span>
              </label>
            ))}
          </div>
        </FieldGroup>
      </Card>
      <WizardFooter back={<Button onClick={() => navigate('/rooms')}>取消</Button>} unsaved={!sameValue(form, basicFormOf(detail))}>
        <Button aria-label={backSaveText(creating)} disabled={!allowed} onClick={() => void save(() => '/rooms')}>
          {savingText(saving, backSaveText(creating))}
        </Button>
        <Button variant="primary" aria-label="下一步:选择商品" disabled={!allowed} onClick={() => void save((rid) => stepPath(rid, 'products'))}>
          {savingText(saving, '下一步:选择商品')}
        </Button>
      </WizardFooter>
    </>
  );
}

// ---- products step

export function RoomProductsStep({ detail, creating, onUnsaved }: StepProps) {
  const navigate = useStepNavigate(creating);
  const alive = useAlive();
  const [products, setProducts] = useState<Product[] | null>(null);
  const [picked, setPicked] = useState<Picked[]>(() => detail.products.map(({ isFocus, ...product }) => ({ product, isFocus })));
  const [search, setSearch] = useState('');
  const [source, setSource] = useState<ProductSource>('buyin');
  const [error, setError] = useState('');
  const [free, setFree] = useState({ title: '', price: '', sellingPoints: '' });
  const failed = (err: unknown) => setError(errorMessage(err));
  const focusMode = detail.loopMode === 'focus';
  // What a save would store, against what is stored.
  const unsaved = !sameValue(
    productsPayload(picked, detail.loopMode),
    productsPayload(detail.products.map(({ isFocus, ...product }) => ({ product, isFocus })), detail.loopMode),
  );
  useReportUnsaved(unsaved, onUnsaved);

  useEffect(() => {
    ServerApi.listProducts().then(
      (list) => {
        if (!alive()) return;
        setProducts(list);
        setSource(initialSource(list));
      },
      (err) => alive() && setError(errorMessage(err)),
    );
  }, [alive]);

  const shown = useMemo(() => (products ? shownProducts(products, source, search) : []), [products, source, search]);
  const pool = useMemo(() => (products ? shownProducts(products, source, '') : []), [products, source]);

  const { busy: adding, run: addFree } = useAction(async () => {
    if (free.title.trim() === '') return;
    const p = await ServerApi.createProduct({
      id: '',
      title: free.title.trim(),
      price: free.price.trim(),
      sellingPoints: free.sellingPoints.trim(),
      notes: '',
      image: '',
    });
    if (!alive()) return;
    setProducts((list) => [...(list ?? []), p]);
    setPicked((sel) => [...sel, { product: p, isFocus: false }]);
    setFree({ title: '', price: '', sellingPoints: '' });
  }, failed);

  const { busy: saving, run: save } = useAction(
    async (to: string) => {
      await RoomApi.setProducts(detail.id, productsPayload(picked, detail.loopMode));
      navigate(to);
    },
    failed,
    { leaves: true },
  );

  return (
    <>
      {error ? <ErrorNote message={error} /> : null}
      <div className="qn-wz-two">
        <Card aria-label="选择商品" className="qn-wz-wide">
          <div className="qn-wz-toolbar">
            <h2 className="qn-wz-h2">选择商品</h2>
            <SegmentedControl
              ariaLabel="商品来源"
              value={source}
              onChange={setSource}
              options={[
                { value: 'buyin', label: '百应选品车' },
                { value: 'free', label: '自由商品' },
              ]}
            />
            <TextField style={{ width: 240 }} value={search} placeholder="搜索商品" ariaLabel="搜索商品" onChange={setSearch} />
          </div>
          {source === 'free' ? (
            <form
              className="qn-wz-freeform"
              aria-label="添加自由商品"
              onSubmit={(e) => {
                e.preventDefault();
                void addFree();
              }}
            >
              <TextField value={free.title} placeholder="商品名称（必填）" ariaLabel="自由商品名称" onChange={(title) => setFree((f) => ({ ...f, title }))} />
              <TextField value={free.price} placeholder="价格" ariaLabel="自由商品价格" onChange={(price) => setFree((f) => ({ ...f, price }))} />
              <TextField
                value={free.sellingPoints}
                placeholder="卖点（可选）"
                ariaLabel="自由商品卖点"
                onChange={(sellingPoints) => setFree((f) => ({ ...f, sellingPoints }))}
              />
              <Button type="submit" variant="primary" aria-label="添加自由商品" disabled={adding || free.title.trim() === ''}>
                {adding ? '添加中…' : '+ 添加'}
              </Button>
            </form>
          ) : null}
          {!products ? (
            <EmptyNote>加载中…</EmptyNote>
          ) : pool.length === 0 ? (
            source === 'buyin' ? (
              <EmptyNote>
                还没有选品车商品。<Link to="/products/buyin">去「商品管理」同步选品车</Link>，或切到「自由商品」自己添加（不挂车直播)。
              </EmptyNote>
            ) : (
              <EmptyNote>还没有自由商品，用上面的表单添加 —— 不挂车直播用自己录入的商品。</EmptyNote>
            )
          ) : (
            <div className="qn-wz-grid">
              {shown.map((p) => {
                const on = picked.some((e) => e.product.id === p.id);
                return (
                  <label key={p.id} className={cx('qn-wz-pcard', on && 'is-selected')}>
                    <ProductImage src={p.image} size={56} radius={10} />
                    <input type="checkbox" aria-label={`选择 ${p.title}`} checked={on} onChange={() => setPicked((sel) => togglePicked(sel, p))} />
                    <span className="qn-wz-pcard__text">
                      <span className="qn-wz-pcard__title">{p.title}</span>
                      <span className="qn-muted">{priceText(p.price)}</span>
                    </span>
                  </label>
                );
              })}
            </div>
          )}
        </Card>
        <Card aria-label="已选商品" className="qn-wz-side">
          <h2 className="qn-wz-h2">已选 {picked.length} 个 · 讲解顺序</h2>
          <ol className="qn-wz-order" aria-label="讲解顺序">
            {picked.map((e, i) => (
              <li key={e.product.id}>
                <span className="qn-wz-num">{two(i + 1)}</span>
                <span className="qn-wz-order__title">{e.product.title}</span>
                {focusMode ? (
                  <Button
                    size="sm"
                    variant="ghost"
                    className={cx(e.isFocus && 'qn-wz-on')}
                    aria-pressed={e.isFocus}
                    aria-label={`设为主推 ${e.product.title}`}
                    onClick={() => setPicked((sel) => toggleFocus(sel, i))}
                  >
                    主推
                  </Button>
                ) : null}
                <Button size="sm" variant="ghost" aria-label={`上移 ${e.product.title}`} disabled={i === 0} onClick={() => setPicked((sel) => movePicked(sel, i, -1))}>
                  ↑
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  aria-label={`下移 ${e.product.title}`}
                  disabled={i === picked.length - 1}
                  onClick={() => setPicked((sel) => movePicked(sel, i, 1))}
                >
                  ↓
                </Button>
                <Button size="sm" variant="ghost" aria-label={`移除 ${e.product.title}`} onClick={() => setPicked((sel) => sel.filter((x) => x !== e))}>
                  ✕
                </Button>
              </li>
            ))}
          </ol>
          <p className="qn-muted qn-wz-note">
            {focusMode ? '主推单品模式只循环讲「主推」商品;未选主推时讲第一个。' : '直播时按此顺序循环讲解,中控台里也可以随时切换。'}
          </p>
        </Card>
      </div>
      <WizardFooter back={<Button onClick={() => navigate(stepPath(detail.id, 'basic'))}>上一步</Button>} unsaved={unsaved}>
        <Button aria-label={backSaveText(creating)} disabled={saving} onClick={() => void save('/rooms')}>
          {savingText(saving, backSaveText(creating))}
        </Button>
        <Button variant="primary" aria-label="下一步:生成话术" disabled={saving || picked.length === 0} onClick={() => void save(stepPath(detail.id, 'scripts'))}>
          {savingText(saving, '下一步:生成话术')}
        </Button>
      </WizardFooter>
    </>
  );
}
