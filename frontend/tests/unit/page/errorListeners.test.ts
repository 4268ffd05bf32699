// @vitest-environment node
// The two window listeners of index.html, run as the page runs them: the
// page's own HTML loaded into a fresh document with its inline script.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { JSDOM, VirtualConsole } from 'jsdom'
import { describe, expect, it } from 'vitest'

const html = readFileSync(fileURLToPath(new URL('../../../index.html', import.meta.url)), 'utf8')

function loadPage(): JSDOM {
  // The module script is not fetched: only the inline listeners run.
  return new JSDOM(html, { runScripts: 'dangerously', virtualConsole: new VirtualConsole() })
}

function appText(dom: JSDOM): string {
  return dom.window.document.getElementById('app')!.textContent!
}

function rejection(dom: JSDOM, reason: unknown): Event {
  // jsdom has no PromiseRejectionEvent; the listener reads only `reason`.
  const event = new dom.window.Event('unhandledrejection')
  Object.defineProperty(event, 'reason', { value: reason })
  return event
}

describe('page shell', () => {
  it('is one zh-CN page titled Brimal whose app element says it is starting', () => {
    const { document } = loadPage().window
    expect(document.documentElement.lang).toBe('zh-CN')
    expect(document.title).toBe('Brimal')
    expect(document.getElementById('app')!.textContent).toBe('Brimal 正在启动...')
  })
})

describe('window error listeners', () => {
  it.each([
    {
      name: 'uncaught error',
      fire: (dom: JSDOM) => new dom.window.ErrorEvent('error', { message: 'Uncaught TypeError: x is undefined' }),
      text: 'Brimal 启动失败: Uncaught TypeError: x is undefined',
    },
    {
      name: 'rejection with an Error',
      fire: (dom: JSDOM) => rejection(dom, new dom.window.Error('设备扫描失败')),
      text: 'Brimal 启动失败: Error: 设备扫描失败',
    },
    {
      name: 'rejection with a text',
      fire: (dom: JSDOM) => rejection(dom, 'boom'),
      text: 'Brimal 启动失败: boom',
    },
    {
      name: 'rejection without a reason',
      fire: (dom: JSDOM) => rejection(dom, undefined),
      text: 'Brimal 启动失败: undefined',
    },
  ])('$name replaces the whole content, also of a mounted view', ({ fire, text }) => {
    const dom = loadPage()
    const root = dom.window.document.getElementById('app')!
    root.innerHTML = '<main data-view="console"><aside>Brimal</aside></main>'
    dom.window.dispatchEvent(fire(dom))
    expect(appText(dom)).toBe(text)
    expect(root.children).toHaveLength(0)
  })

  it('a script error thrown after start-up reaches the listener', () => {
    const dom = loadPage()
    const script = dom.window.document.createElement('script')
    script.textContent = 'throw new Error("late failure")'
    dom.window.document.body.appendChild(script)
    // The message's wording is the engine's (Chromium: "Uncaught Error: late failure").
    expect(appText(dom)).toMatch(/^Brimal 启动失败: .*late failure$/)
  })

  it('the later failure wins', () => {
    const dom = loadPage()
    dom.window.dispatchEvent(new dom.window.ErrorEvent('error', { message: 'first' }))
    dom.window.dispatchEvent(rejection(dom, 'second'))
    expect(appText(dom)).toBe('Brimal 启动失败: second')
  })
})
