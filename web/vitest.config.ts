import { defineConfig } from 'vitest/config';

// Unit tests run on their own; the browser tests each start one Chromium, so
// only two of their files run at a time.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
  },
});
