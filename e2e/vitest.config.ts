// The harnesses' own unit tests: the pure parts of the benches (the soak's planner, judge and
// output), as tables. The suites that drive the built programs have configurations of their own:
// vitest.ui.config.ts, vitest.whole.config.ts, vitest.sight.config.ts and bench/vitest.config.ts.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['**/*.test.ts'],
    exclude: ['**/node_modules/**'],
    environment: 'node',
  },
});
