// The end-to-end suite: the built UI in Debian's Chromium against the real quillon-server.
// Each file runs its own server and browser on ports of its own; most of their time is spent
// waiting (on the server, the fakes, the page), so two files run at once.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    // The whole product's run drives the real desktop program: vitest.whole.config.ts; so does
    // the consoles' out-of-sight run, under a window manager: vitest.sight.config.ts.
    include: ['ui/**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['harness/globalSetup.ts'],
    fileParallelism: true,
    maxWorkers: 2,
    pool: 'forks',
    execArgv: ['--experimental-websocket'],
    testTimeout: 90_000,
    // A poll waits for the page or the server to get there; on a loaded machine that can take
    // seconds, so the default second would fail tests that are right.
    expect: { poll: { timeout: 20_000 } },
    hookTimeout: 120_000,
  },
});
