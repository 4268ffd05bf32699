import { defineConfig } from '@playwright/test'

// Debian's chromium, never a downloaded browser. WebGL stays on through
// SwiftShader, so the GPU is not disabled. Camera access is granted without
// asking and served by Chromium's fake capture device.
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
    launchOptions: {
      executablePath: process.env.BRIMAL_CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--headless=new',
        '--no-sandbox',
        '--use-angle=swiftshader',
        '--enable-unsafe-swiftshader',
        '--use-fake-ui-for-media-stream',
        '--use-fake-device-for-media-stream',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
})
