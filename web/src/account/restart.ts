// After a sign-in, a registration or a sign-out the desktop program stops its server and starts
// again, so that the new server opens the signed-in account's data. Outside the desktop program
// there is nothing to restart.
import type { DesktopBridge } from '../desktop/bridge';
import { desktopBridge } from '../desktop/bridge';

export async function restartApp(bridge: () => DesktopBridge | undefined = desktopBridge): Promise<boolean> {
  const b = bridge();
  if (!b) return false;
  try {
    await b.invoke('stop_sidecar');
  } catch {
    // the relaunch happens all the same
  }
  await b.invoke('app_relaunch');
  return true;
}
