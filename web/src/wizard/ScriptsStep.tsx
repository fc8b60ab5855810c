// The scripts step: the language model on the server writes every product's lines, one product
// after another, and the user plays, edits, adds and deletes lines. The step's state and
// requests are ./useScriptsStep's.
import { Link } from 'react-router';
import { Badge, Button, Card, EmptyNote, ErrorNote, Icon, SaveBar, SelectField, TextField, cx, unsavedText } from '../kit';
import { savingText, WizardFooter, type StepProps } from './common';
import { backSaveText, lineStatusText, progressText, scriptLengths, stepPath, two, type ScriptLength } from './rules';
import { useScriptsStep, type ScriptsStep } from './useScriptsStep';

export function RoomScriptsStep({ detail, creating, onUnsaved }: StepProps) {
  const roomId = detail.id;
  const products = detail.products;
  const s = useScriptsStep(roomId, products, creating, onUnsaved);
  const { changed, shownChanged, canGoOn } = s.view;

  if (products.length === 0) {
    return (
      <Card>
        <EmptyNote>
          这个直播间还没有商品。<Link to={stepPath(roomId, 'products')}>回到「选择商品」</Link>
        </EmptyNote>
      </Card>
    );
  }

  return (
    <>
      {s.fields.error ? <ErrorNote message={s.fields.error} /> : null}
      <ProgressCard s={s} count={products.length} />
      <div className="qn-wz-two">
        <ProductsSide s={s} products={products} />
        <LinesCard s={s} />
      </div>
      {/* The shown product's own save is the one kept in view for its edits; the footer's, which
          saves every product's, for those of the others. */}
      <WizardFooter back={<Button onClick={() => s.goTo('products')}>上一步</Button>} unsaved={changed.size > 0 && !shownChanged}>
        <Button aria-label={backSaveText(creating)} disabled={s.saving} onClick={() => s.save(true)}>
          {savingText(s.saving, backSaveText(creating))}
        </Button>
        <Button variant="primary" aria-label="下一步:选择虚拟主播" disabled={!canGoOn} onClick={() => s.goTo('host')}>
          下一步:选择虚拟主播
        </Button>
      </WizardFooter>
    </>
  );
}

// How far the writing is, the length of the lines asked for, and writing every product again.
function ProgressCard({ s, count }: { s: ScriptsStep; count: number }) {
  const { summary, busy, productIds } = s.view;
  return (
    <Card className="qn-wz-progress">
      <div className="qn-wz-progress__text">{progressText(summary.done, count, summary.lines)}</div>
      <div className="qn-wz-bar" role="progressbar" aria-label="话术生成进度" aria-valuemin={0} aria-valuemax={count} aria-valuenow={summary.done}>
        <span style={{ width: `${(summary.done / count) * 100}%` }} />
      </div>
      <div className="qn-wz-length">
        <SelectField ariaLabel="话术长度" options={scriptLengths} value={s.fields.length} onChange={(value) => s.setLength(value as ScriptLength)} />
      </div>
      <Button disabled={busy} onClick={() => s.generate(productIds)}>
        全部重新生成
      </Button>
    </Card>
  );
}

// The room's products, each with how its writing went and a retry of a failed one.
function ProductsSide({ s, products }: { s: ScriptsStep; products: StepProps['detail']['products'] }) {
  const { status, reasons, scripts } = s.fields;
  const { current, busy, changed } = s.view;
  return (
    <Card aria-label="商品话术状态" className="qn-wz-side">
      <ol className="qn-wz-plist" aria-label="本场商品">
        {products.map((p, i) => {
          const st = status[p.id];
          return (
            <li key={p.id}>
              <button
                type="button"
                className={cx('qn-wz-prow', p.id === current?.id && 'is-selected')}
                aria-pressed={p.id === current?.id}
                onClick={() => s.select(p.id)}
              >
                <span className="qn-wz-prow__title">
                  {two(i + 1)} {p.title}
                </span>
                <span className={cx('qn-wz-prow__status', st === 'failed' && 'is-failed')}>
                  {lineStatusText(st, scripts?.[p.id]?.length ?? 0)}
                  {changed.has(p.id) ? <span className="qn-wz-prow__unsaved">{` · ${unsavedText}`}</span> : null}
                </span>
              </button>
              {st === 'failed' ? (
                <Button
                  size="sm"
                  aria-label={`重试 ${p.title}`}
                  disabled={busy}
                  title={busy ? '正在生成其它商品,完成后再重试' : reasons[p.id]}
                  onClick={() => s.generate([p.id])}
                >
                  重试
                </Button>
              ) : null}
            </li>
          );
        })}
      </ol>
    </Card>
  );
}

// The shown product's lines: each played, edited or deleted; a line added; the draft saved.
function LinesCard({ s }: { s: ScriptsStep }) {
  const { status, reasons, drafts, editing, playing } = s.fields;
  const { current, lines, busy, shownChanged } = s.view;
  if (!current) return null;
  return (
    <Card aria-label="话术内容" className="qn-wz-wide">
      <div className="qn-wz-toolbar">
        <div>
          <h2 className="qn-wz-h2">{current.title}</h2>
          <div className="qn-muted">
            {lines.length} 句{reasons[current.id] ? ` · 上次生成失败:${reasons[current.id]}` : ''}
          </div>
        </div>
        <div className="qn-wz-row">
          <Button disabled={busy} onClick={() => s.generate([current.id])}>
            重新生成本商品
          </Button>
          <Button onClick={s.addLine}>+ 添加一句</Button>
        </div>
      </div>
      {status[current.id] === 'generating' && lines.length === 0 ? (
        <EmptyNote>正在生成这个商品的话术…</EmptyNote>
      ) : (
        <ol className="qn-wz-lines" aria-label={`话术 · ${current.title}`}>
          {lines.map((l, i) => {
            const n = i + 1;
            const plays = playing?.productId === current.id && playing.index === i;
            return (
              <li key={i}>
                <span className="qn-wz-num">{two(n)}</span>
                <Badge>{l.type || '话术'}</Badge>
                <span className="qn-wz-lines__text">
                  {editing === i ? <TextField autoFocus value={l.text} ariaLabel={`第 ${n} 句话术`} onChange={(text) => s.lineText(i, text)} /> : l.text}
                </span>
                <Button
                  size="sm"
                  variant="ghost"
                  aria-label={plays ? `正在播放第 ${n} 句` : `试听第 ${n} 句`}
                  disabled={playing !== null || l.text.trim() === ''}
                  onClick={() => s.play(i)}
                >
                  <Icon name={plays ? 'wave' : 'play'} size={16} />
                </Button>
                <Button size="sm" variant="ghost" aria-label={`编辑第 ${n} 句`} onClick={() => s.editLine(i)}>
                  编辑
                </Button>
                <Button size="sm" variant="danger" aria-label={`删除第 ${n} 句`} onClick={() => s.deleteLine(i)}>
                  删除
                </Button>
              </li>
            );
          })}
        </ol>
      )}
      {drafts[current.id] ? (
        <SaveBar unsaved={shownChanged} className="qn-wz-row">
          <Button onClick={s.discard}>放弃修改</Button>
          <Button variant="primary" disabled={s.saving} onClick={() => s.save(false)}>
            {savingText(s.saving, '保存修改')}
          </Button>
        </SaveBar>
      ) : null}
      <p className="qn-muted qn-wz-note">价格和数字会自动转成口语读法,例如「¥89」读作「八十九块」。</p>
    </Card>
  );
}
