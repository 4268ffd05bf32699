import { defineConfig } from 'vitest/config'

// The generated API examples, run against the headless test server with a
// simulated machine (scripts/test-frontend runs this when the server is built).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/examples/**/*.test.ts'],
    testTimeout: 240_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
})
