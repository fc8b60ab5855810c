// Pages that later work fills in; until then each shows its title in the frame.
import type { ReactNode } from 'react';
import { EmptyNote, PageFrame } from '../kit';

function Placeholder({ page, title, children }: { page: string; title: string; children?: ReactNode }) {
  return (
    <div data-page={page}>
      <PageFrame title={title}>
        {children}
        <EmptyNote>这一页还在准备中。</EmptyNote>
      </PageFrame>
    </div>
  );
}

export const ProductsPage = ({ tab }: { tab: 'list' | 'buyin' }) => (
  <Placeholder page={`ProductsPage:${tab}`} title="商品管理" />
);
