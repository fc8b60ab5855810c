// The web UI's benchmark (npm run bench): figures printed, nothing asserted about speed.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
    globalSetup: ['../e2e/harness/globalSetup.ts'],
    fileParallelism: false,
    pool: 'forks',
    execArgv: ['--experimental-websocket'],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    benchmark: { include: [] },
  },
});
