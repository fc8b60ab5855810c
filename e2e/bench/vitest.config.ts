// The benches that drive the built programs (npm run bench:whole, bench:console, bench:sight,
// bench:soak in e2e/): figures printed, nothing asserted about speed.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
    fileParallelism: false,
    pool: 'forks',
    execArgv: ['--experimental-websocket'],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    benchmark: { include: [] },
  },
});
