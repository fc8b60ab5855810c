// How the desktop window is drawn, as the desktop program tells the page before any of its
// scripts runs: "software" where there is no GPU, else "gpu" (and so in a plain browser). The
// look reads it once, from the root element's data-compositing: in software the cards go without
// their backdrop filter (redrawn on every frame that changes anything inside or under a card) and
// the backdrop's gradients get a layer of their own, drawn once.
export type Compositing = 'software' | 'gpu';

export function compositingOf(w: { __QUILLON_COMPOSITING__?: unknown }): Compositing {
  return w.__QUILLON_COMPOSITING__ === 'software' ? 'software' : 'gpu';
}

export function applyCompositing(root: HTMLElement, w: { __QUILLON_COMPOSITING__?: unknown }): Compositing {
  const c = compositingOf(w);
  root.dataset.compositing = c;
  return c;
}
