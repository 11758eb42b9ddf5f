/// <reference types="vitest/config" />
// End-to-end tests of the page on the real window (tests/e2e/page*.test.ts).
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  root: here('../tests/e2e'),
  cacheDir: here('node_modules/.vite-e2e'),
  // The tests live outside ui/, so their packages are found here.
  resolve: { alias: { 'playwright-core': here('node_modules/playwright-core/index.mjs') } },
  test: {
    include: ['page*.test.ts'],
    environment: 'node',
    testTimeout: 90_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
