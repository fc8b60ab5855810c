// The route table: pages by hash path, each loaded when first entered; "/rules", "/room" and
// every unknown path lead elsewhere without leaving a history entry.
import { lazy, Suspense, type ComponentType } from 'react';
import { Navigate, Route, Routes, useParams } from 'react-router';
import { Card, EmptyNote } from '../kit';

const HomePage = lazy(() => import('../home/HomePage').then((m) => ({ default: m.HomePage })));
const HostListPage = lazy(() => import('../hosts/HostListPage').then((m) => ({ default: m.HostListPage })));
const HostEditorPage = lazy(() => import('../hosts/HostEditorPage').then((m) => ({ default: m.HostEditorPage })));
const VoiceClonePage = lazy(() => import('../voices/VoiceClonePage').then((m) => ({ default: m.VoiceClonePage })));
const ProductsPage = lazy(() => import('../products/ProductsPage').then((m) => ({ default: m.ProductsPage })));
const MaterialsPage = lazy(() => import('../materials/MaterialsPage').then((m) => ({ default: m.MaterialsPage })));
const RoomsPage = lazy(() => import('../rooms/RoomsPage').then((m) => ({ default: m.RoomsPage })));
const RoomWizardPage = lazy(() => import('../wizard/RoomWizardPage').then((m) => ({ default: m.RoomWizardPage })));
const RoomDonePage = lazy(() => import('../wizard/HostStep').then((m) => ({ default: m.RoomDonePage })));
const GoLivePage = lazy(() => import('../golive/GoLivePage').then((m) => ({ default: m.GoLivePage })));
const LiveConsolePage = lazy(() => import('../console/LiveConsolePage').then((m) => ({ default: m.LiveConsolePage })));
const AudioSetupPage = lazy(() => import('../audio-setup/AudioSetupPage').then((m) => ({ default: m.AudioSetupPage })));
const SessionRecordPage = lazy(() => import('../sessions/SessionRecordPage').then((m) => ({ default: m.SessionRecordPage })));
const SettingsPage = lazy(() => import('../settings/SettingsPage').then((m) => ({ default: m.SettingsPage })));

// While a page's script loads (the first visit, the page after a reload), the main area says so
// in the look the pages have while they read, never blank.
function PageLoading() {
  return (
    <Card>
      <EmptyNote>加载中…</EmptyNote>
    </Card>
  );
}

// A page of one room, made anew when the route names another room: nothing of the last room's
// (its records, the choices made there, an answer still on its way) stays on it.
function PerRoom({ page: Page }: { page: ComponentType<{ id: string }> }) {
  const { id = '' } = useParams();
  return <Page key={id} id={id} />;
}

export function AppRoutes() {
  return (
    <Suspense fallback={<PageLoading />}>
      <Routes>
        <Route path="/" element={<HomePage />} />
        <Route path="/hosts" element={<HostListPage />} />
        <Route path="/hosts/new" element={<HostEditorPage isNew />} />
        <Route path="/hosts/:id" element={<HostEditorPage />} />
        <Route path="/voices" element={<VoiceClonePage />} />
        <Route path="/products" element={<ProductsPage tab="list" />} />
        <Route path="/products/buyin" element={<ProductsPage tab="buyin" />} />
        <Route path="/materials" element={<MaterialsPage />} />
        <Route path="/rooms" element={<RoomsPage />} />
        <Route path="/rooms/new" element={<RoomWizardPage isNew />} />
        <Route path="/rooms/setup" element={<AudioSetupPage />} />
        <Route path="/rooms/:id/edit/:step" element={<RoomWizardPage />} />
        <Route path="/rooms/:id/done" element={<RoomDonePage />} />
        <Route path="/rooms/:id/start" element={<PerRoom page={GoLivePage} />} />
        <Route path="/rooms/:id/live" element={<LiveConsolePage />} />
        <Route path="/rooms/:id/sessions/:sessionId" element={<SessionRecordPage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/rules" element={<Navigate to="/hosts" replace />} />
        <Route path="/room" element={<Navigate to="/rooms/setup" replace />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </Suspense>
  );
}
