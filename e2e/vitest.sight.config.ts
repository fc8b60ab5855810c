// The Douyin consoles out of sight: the real desktop program (QUILLON_DESKTOP_BIN) under a window
// manager on the test's X server, one run of more than five minutes (scripts/test.sh runs it beside
// the steps that mostly wait).
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['sight/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    pool: 'forks',
    testTimeout: 900_000,
    hookTimeout: 120_000,
  },
});
