// Pages that later work fills in; until then each shows its title in the frame.
import type { ReactNode } from 'react';
import { HealthPanel } from '../alerts/widgets';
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

export const HomePage = () => <Placeholder page="HomePage" title="首页" />;
export const RoomsPage = () => <Placeholder page="RoomsPage" title="直播间" />;
export const GoLivePage = () => <Placeholder page="GoLivePage" title="开播检查" />;
// The live console's health panel is already built.
export const LiveConsolePage = () => (
  <Placeholder page="LiveConsolePage" title="直播中控">
    <HealthPanel />
  </Placeholder>
);
export const AudioSetupPage = () => <Placeholder page="AudioSetupPage" title="声音输出设置" />;
