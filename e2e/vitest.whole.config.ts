// The whole product's end-to-end run: the real desktop program (QUILLON_DESKTOP_BIN) under the
// test's X server, its steps one after another in one file.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['whole/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    pool: 'forks',
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
