/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// Qt 6.4's web engine is Chromium 102: nothing newer may reach the bundle.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    assetsInlineLimit: 0,
    modulePreload: false,
    reportCompressedSize: true,
  },
  server: { port: 5173, strictPort: true },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
