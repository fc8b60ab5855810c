// The built web UI, served on 127.0.0.1 the way Vite previews a build.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { preview, type PreviewServer } from 'vite';
import { inject } from 'vitest';

export const repoDir = join(dirname(fileURLToPath(import.meta.url)), '../..');
export const webDir = join(repoDir, 'web');
// Vite as the web UI builds with it (the workspace's one install, at the top of the checkout).
export const viteBin = join(repoDir, 'node_modules/vite/bin/vite.js');

// The folder the run's global setup built the UI into.
export const e2eDist = (): string => inject('uiDist');

// Builds the UI into outDir as it ships (once per run: the global setup calls it). In a process
// of its own: the test runner's NODE_ENV would make it a development build.
export async function buildUI(outDir: string): Promise<string> {
  const env = { ...process.env };
  delete env.NODE_ENV;
  execFileSync(
    process.execPath,
    [viteBin, 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'],
    { cwd: webDir, env, stdio: 'inherit' },
  );
  return outDir;
}

export interface ServedUI {
  url: string;
  close(): Promise<void>;
}

export async function serveUI(outDir = e2eDist()): Promise<ServedUI> {
  if (!existsSync(join(outDir, 'index.html'))) throw new Error(`no built UI in ${outDir}`);
  const server: PreviewServer = await preview({
    root: webDir,
    logLevel: 'warn',
    build: { outDir },
    preview: { host: '127.0.0.1', port: 0, strictPort: false, open: false },
  });
  const address = server.httpServer.address();
  if (!address || typeof address === 'string') throw new Error('the preview server has no port');
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => server.close(),
  };
}
