// Builds the UI once for the whole run, into a folder of this run's own (a second run in the same
// checkout builds its own and never empties this one), removed when the run ends.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { TestProject } from 'vitest/node';
import { buildUI } from './ui';

declare module 'vitest' {
  export interface ProvidedContext {
    uiDist: string;
  }
}

export default async function setup(project: TestProject) {
  const dir = mkdtempSync(join(tmpdir(), 'quillon-e2e-ui-'));
  await buildUI(dir);
  project.provide('uiDist', dir);
  return () => rmSync(dir, { recursive: true, force: true });
}
