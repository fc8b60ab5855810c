// The end-to-end suite: the built UI in Debian's Chromium against the real quillon-server.
// One file at a time: each runs its own server and browser.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['e2e/globalSetup.ts'],
    fileParallelism: false,
    pool: 'forks',
    execArgv: ['--experimental-websocket'],
    testTimeout: 90_000,
    hookTimeout: 120_000,
  },
});
