/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { availableParallelism } from 'node:os';
import { defineConfig, type Plugin } from 'vite';
import { cspPlugin } from './csp.ts';

// The desktop program's web engine is Chromium 102: syntax and CSS are lowered for it. It has no
// dynamic viewport units (dvh, svh, lvh and their widths came with Chromium 108), which the
// component library writes both in its style sheets and in inline styles from its scripts; on a
// desktop window they equal the plain viewport units, so the build writes those instead.
export const viewportUnits = /(\d)(?:d|s|l)v(h|w|min|max)\b/g;

export function plainViewportUnits(text: string): string {
  return text.replace(viewportUnits, '$1v$2');
}

const cssViewportUnits = {
  postcssPlugin: 'qn-plain-viewport-units',
  Declaration(decl: { value: string }) {
    if (decl.value.includes('vh') || decl.value.includes('vw') || decl.value.includes('vm')) {
      decl.value = plainViewportUnits(decl.value);
    }
  },
};

function scriptViewportUnits(): Plugin {
  return {
    name: 'qn-plain-viewport-units',
    enforce: 'pre',
    transform(code, id) {
      if (!/node_modules[\\/]@mantine[\\/].*\.m?js$/.test(id) || !/\d[dsl]v[hw]/.test(code)) return null;
      return { code: plainViewportUnits(code), map: null };
    },
  };
}

export default defineConfig({
  plugins: [react(), cspPlugin(), scriptViewportUnits()],
  css: { postcss: { plugins: [cssViewportUnits] } },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    // The first page's chunk holds React, the router and the library's parts of the frame.
    chunkSizeWarningLimit: 600,
  },
  server: {
    host: 'localhost',
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}', '*.test.ts'],
    setupFiles: ['src/testing/setupDom.ts'],
    css: false,
    // A test's time bound only catches a test that hangs: what it does is work, never a wait,
    // and on two cores busy with other builds importing a page and drawing it in jsdom takes
    // seconds (5 s, the default, failed tests that pass in a second on a quiet machine).
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One test file per core. Vitest's own default leaves one core to its main process, which
    // on two cores runs the files one after another (215 s against 67 s on two cores): the main
    // process mostly waits for the workers.
    maxWorkers: Math.max(2, availableParallelism()),
  },
});
