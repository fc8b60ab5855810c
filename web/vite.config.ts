/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { cspPlugin } from './csp.ts';

// The desktop program's web engine is Chromium 102: syntax and CSS are lowered for it.
export default defineConfig({
  plugins: [react(), cspPlugin()],
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
  },
  server: {
    host: 'localhost',
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: 'node',
  },
});
