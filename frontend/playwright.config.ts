import { defineConfig } from '@playwright/test'
import { chromiumArgs, chromiumPath } from './tests/browser/chromium'

// Debian's chromium with the flags every browser test shares (see
// tests/browser/chromium.ts).
export default defineConfig({
  testDir: 'tests/browser',
  // One folder per back end, so the real run keeps the fake run's screenshots.
  outputDir: process.env.BRIMAL_BACKEND === 'real' ? 'test-results/real' : 'test-results/fake',
  reporter: [['list']],
  timeout: 60_000,
  workers: 1,
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 1240, height: 780 },
    locale: 'zh-CN',
    launchOptions: { executablePath: chromiumPath, args: chromiumArgs() },
  },
})
