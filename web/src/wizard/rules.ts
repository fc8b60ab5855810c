// The room wizard's rules without React: the step list and paths, the whole room record of an
// update, the products step's list operations, the scripts step's texts and settling rules, the
// host step's selection and the done page's estimate.
import { HostCategories, personaLine } from '../hosts';
import type { Product, Room, RoomDetail, RoomScriptLine, ScriptRule } from '../types';

export type StepId = 'basic' | 'products' | 'scripts' | 'host';

export const wizardSteps: { id: StepId; label: string; hint: string }[] = [
  { id: 'basic', label: '基本信息', hint: '名称、类目、福利' },
  { id: 'products', label: '选择商品', hint: '百应选品车或自由商品' },
  { id: 'scripts', label: '生成话术', hint: 'AI 逐个商品生成' },
  { id: 'host', label: '选择虚拟主播', hint: '音色与风格' },
];

// Whether the wizard is making a room (a new one, or a draft not yet finished) or editing one
// made before: by the room read, else by what the step before said (state of the navigation),
// else editing.
export function wizardCreating(isNew: boolean, status: RoomDetail['displayStatus'] | undefined, navState: unknown): boolean {
  if (isNew) return true;
  if (status !== undefined) return status === 'draft';
  return typeof navState === 'object' && navState !== null && (navState as { creating?: unknown }).creating === true;
}

export const wizardTitle = (creating: boolean) => (creating ? '创建直播间' : '编辑直播间');

// The footer's save that goes back to the rooms: a room being made is kept as a draft; a room
// made before is saved.
export const backSaveText = (creating: boolean) => (creating ? '保存草稿' : '保存并返回');

// Any other step id shows the basic step.
export function stepOf(step: string | undefined): StepId {
  return wizardSteps.some((s) => s.id === step) ? (step as StepId) : 'basic';
}

export const stepPath = (roomId: string, step: StepId) => `/rooms/${encodeURIComponent(roomId)}/edit/${step}`;

// The room record an update sends whole: the server replaces every field but id and createdAt.
export function roomRecordOf(d: RoomDetail): Room {
  return {
    id: d.id,
    name: d.name,
    category: d.category,
    douyinAccount: d.douyinAccount,
    plannedAt: d.plannedAt,
    theme: d.theme,
    loopMode: d.loopMode,
    hostIds: d.hostIds ?? [],
    createdAt: d.createdAt,
    updatedAt: d.updatedAt,
  };
}

export interface BasicForm {
  name: string;
  category: string;
  douyinAccount: string;
  plannedAt: number;
  theme: string;
  loopMode: Room['loopMode'];
  hostIds: string[];
}

export function basicFormOf(d: RoomDetail | null): BasicForm {
  if (!d) return { name: '', category: '', douyinAccount: '', plannedAt: 0, theme: '', loopMode: 'sequence', hostIds: [] };
  const { id: _id, createdAt: _createdAt, updatedAt: _updatedAt, ...form } = roomRecordOf(d);
  return form;
}

export const canSaveBasic = (form: BasicForm, saving: boolean) => !saving && form.name.trim() !== '';

// What the basic step sends: over the stored record when editing, alone when creating.
export function basicRecord(form: BasicForm, detail: RoomDetail | null): Room {
  const fields = { ...form, name: form.name.trim() };
  if (detail) return { ...roomRecordOf(detail), ...fields };
  return { id: '', createdAt: 0, updatedAt: 0, ...fields };
}

// A room's category comes from the same list as a host's.
export const roomCategories: readonly string[] = HostCategories;

// ---- products step

export type ProductSource = 'buyin' | 'free';
export interface Picked {
  product: Product;
  isFocus: boolean;
}

export const isBuyinProduct = (p: Product) => p.id.startsWith('buyin-');

// The source to open on: "free" when there are products and none comes from the cart.
export function initialSource(products: Product[]): ProductSource {
  return products.length > 0 && !products.some(isBuyinProduct) ? 'free' : 'buyin';
}

export function shownProducts(products: Product[], source: ProductSource, search: string): Product[] {
  const q = search.trim().toLowerCase();
  return products
    .filter((p) => isBuyinProduct(p) === (source === 'buyin'))
    .filter((p) => q === '' || `${p.title} ${p.sellingPoints}`.toLowerCase().includes(q));
}

export function togglePicked(sel: Picked[], p: Product): Picked[] {
  return sel.some((e) => e.product.id === p.id) ? sel.filter((e) => e.product.id !== p.id) : [...sel, { product: p, isFocus: false }];
}

export function movePicked(sel: Picked[], index: number, by: -1 | 1): Picked[] {
  const to = index + by;
  if (index < 0 || to < 0 || to >= sel.length) return sel;
  const next = [...sel];
  [next[index], next[to]] = [next[to]!, next[index]!];
  return next;
}

// At most one focus product: the pressed entry flips, every other entry is cleared.
export function toggleFocus(sel: Picked[], index: number): Picked[] {
  return sel.map((e, i) => ({ ...e, isFocus: i === index ? !e.isFocus : false }));
}

export function productsPayload(sel: Picked[], loopMode: Room['loopMode']) {
  return sel.map((e) => ({ productId: e.product.id, isFocus: loopMode === 'focus' && e.isFocus }));
}

export const two = (n: number) => String(n).padStart(2, '0');
export const priceText = (price: string) => (price.trim() === '' ? '—' : `¥${price}`);

// ---- scripts step

export type ScriptLength = 'short' | 'standard' | 'long';
export const scriptLengths: { value: ScriptLength; label: string }[] = [
  { value: 'short', label: '精简(每个商品约 15 句)' },
  { value: 'standard', label: '标准(每个商品约 25 句)' },
  { value: 'long', label: '详细(每个商品约 40 句)' },
];

export const scriptLengthKey = (roomId: string) => `qn.scriptLength.${roomId}`;

export function readScriptLength(storage: Pick<Storage, 'getItem'> | undefined, roomId: string): ScriptLength {
  try {
    const v = storage?.getItem(scriptLengthKey(roomId));
    return scriptLengths.some((l) => l.value === v) ? (v as ScriptLength) : 'standard';
  } catch {
    return 'standard';
  }
}

export function writeScriptLength(storage: Pick<Storage, 'setItem'> | undefined, roomId: string, v: ScriptLength) {
  try {
    storage?.setItem(scriptLengthKey(roomId), v);
  } catch {
    // A full or closed storage only loses the choice.
  }
}

export type GenStatus = 'generating' | 'failed';

export function lineStatusText(status: GenStatus | undefined, lineCount: number): string {
  if (status === 'generating') return '生成中';
  if (status === 'failed') return '失败';
  return lineCount > 0 ? `已生成 ${lineCount} 句` : '待生成';
}

export function progressText(done: number, products: number, lines: number): string {
  return `已生成 ${done} / ${products} 个商品 · 共 ${lines} 句`;
}

// A generate request refused because this room already writes: a 409 status (the error text
// starts with "409" as a word) or the server's text.
export function alreadyRunning(message: string): boolean {
  return /^409\b/.test(message) || message.includes('正在生成');
}

export const signatureOf = (lines: RoomScriptLine[] | undefined) => (lines ?? []).map((l) => l.id).join(',');

export interface DraftLine {
  type: string;
  text: string;
}

// What a save sends: trimmed texts, empty lines left out.
export function cleanDraft(lines: DraftLine[]): DraftLine[] {
  return lines.map((l) => ({ type: l.type, text: l.text.trim() })).filter((l) => l.text !== '');
}

export interface ScriptsSummary {
  done: number;
  lines: number;
}

export function scriptsSummary(productIds: string[], scripts: Record<string, RoomScriptLine[]>): ScriptsSummary {
  let done = 0;
  let lines = 0;
  for (const id of productIds) {
    const n = scripts[id]?.length ?? 0;
    if (n > 0) done++;
    lines += n;
  }
  return { done, lines };
}

// Products a poll settles: still generating, now with lines that are not the ones the request saw.
export function settledByPoll(
  status: Record<string, GenStatus>,
  signatures: Record<string, string>,
  scripts: Record<string, RoomScriptLine[]>,
): string[] {
  return Object.keys(status).filter((id) => {
    if (status[id] !== 'generating') return false;
    const lines = scripts[id] ?? [];
    return lines.length > 0 && signatureOf(lines) !== (signatures[id] ?? '');
  });
}

// Products refused because the room's job was already running and that the job does not
// write: once it has ended (or when the step looks again), these are asked for again, those
// still unsettled only.
export function askAgain(waiting: readonly string[], status: Record<string, GenStatus>): string[] {
  return waiting.filter((id, i) => status[id] === 'generating' && waiting.indexOf(id) === i);
}

// Whether a "script.progress" payload reports the last product of its job.
export const jobEnded = (p: { done?: unknown; total?: unknown }) =>
  typeof p.done === 'number' && typeof p.total === 'number' && p.total > 0 && p.done >= p.total;

// ---- host step

// The persona line under a host card: its kind, gender and age labels and its category, the
// non-empty ones joined by " · ".
export function hostPersonaLine(h: Pick<ScriptRule, 'kind' | 'gender' | 'age' | 'category'>): string {
  return [personaLine(h), h.category].filter((x) => x).join(' · ');
}

export function openingSelection(hostIds: string[], enabled: ScriptRule[]): string[] {
  return hostIds.filter((id) => enabled.some((h) => h.id === id));
}

export function chooseHost(sel: string[], id: string, multi: boolean): string[] {
  if (!multi) return [id];
  return sel.includes(id) ? sel.filter((x) => x !== id) : [...sel, id];
}

export function positionBadge(sel: string[], id: string): string {
  const i = sel.indexOf(id);
  if (i < 0) return '';
  return i === 0 ? '主讲' : `第 ${i + 1} 位`;
}

export function loopModeText(mode: Room['loopMode']): string {
  return mode === 'focus' ? '主推单品循环' : '按顺序循环';
}

// The host step's last button: a draft is being made into a room; a room made before is edited.
export function finishText(status: RoomDetail['displayStatus']): string {
  return status === 'draft' ? '创建直播间' : '保存修改';
}

// ---- done page

export const secondsPerLine = 10;

// Minutes of one pass over the script, halves rounded up, at least one.
export function loopMinutes(lineCount: number): number {
  return Math.max(1, Math.floor((Math.max(0, lineCount) * secondsPerLine + 30) / 60));
}
