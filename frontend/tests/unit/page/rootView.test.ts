import { afterEach, describe, expect, it, vi } from 'vitest'
import type { App as VueApp } from 'vue'
import { createPage } from '../../../src/page'
import { fakeRuntime, inject, settle } from '../helpers'

const status = { apiAddress: 'http://127.0.0.1:9099', version: '1.1.0' }
const listing = { RefreshDevices: vi.fn(async () => []), ListDevices: vi.fn(async () => []) }
const bound = () => ({ GetAppStatus: vi.fn(async () => status), ...listing })
const previewApp = () => ({ GetPreviewConfig: vi.fn(async () => ({})) })
const wallApp = () => ({ GetPreviewWallConfig: vi.fn(async () => ({ stations: [] })) })

let page: VueApp | undefined

function mountPage(): HTMLElement {
  document.body.innerHTML = '<div id="app">Brimal 正在启动...</div>'
  page = createPage()
  page.mount('#app')
  return document.getElementById('app')!
}

afterEach(() => {
  page?.unmount()
  page = undefined
  inject(undefined)
  vi.restoreAllMocks()
})

describe('root view choice', () => {
  it.each([
    { name: 'nothing bound', objects: {}, view: 'console' },
    { name: 'App', objects: { App: bound() }, view: 'console' },
    { name: 'PreviewApp', objects: { PreviewApp: previewApp() }, view: 'preview' },
    { name: 'PreviewWallApp', objects: { PreviewWallApp: wallApp() }, view: 'wall' },
    { name: 'wall wins over preview', objects: { PreviewApp: previewApp(), PreviewWallApp: wallApp() }, view: 'wall' },
    { name: 'preview wins over App', objects: { App: bound(), PreviewApp: previewApp() }, view: 'preview' },
    { name: 'a bound name that is not an object', objects: { PreviewWallApp: 'x' as never }, view: 'console' },
  ])('$name → $view, reported to the shell once mounted', async ({ objects, view }) => {
    const runtime = fakeRuntime()
    inject({ ...objects, runtime })
    const root = mountPage()
    await settle()
    const views = [...root.querySelectorAll('[data-view]')].map((el) => el.getAttribute('data-view'))
    expect(views).toEqual([view])
    expect(runtime.PageMounted).toHaveBeenCalledTimes(1)
    expect(runtime.PageMounted).toHaveBeenCalledWith(view)
  })

  it('mounts the console without any injected bridge and calls nothing', async () => {
    const root = mountPage()
    await settle()
    expect(root.querySelector('[data-view="console"]')).not.toBeNull()
    expect(root.textContent).toContain('Brimal')
    expect(root.textContent).toContain('API · 9099 · v1.1.0')
    expect(root.textContent).toContain('未发现 Brimal')
    expect(root.textContent).toContain('连接一台 Brimal')
  })
})

describe('console status footer', () => {
  it.each([
    { name: 'healthy', answer: { apiAddress: 'http://127.0.0.1:4321', version: '1.2.0' }, footer: 'API · 9099 · v1.2.0' },
    { name: 'listen failed', answer: { ...status, apiError: 'listen tcp: address in use' }, footer: 'API 启动失败' },
  ])('$name: footer reads $footer', async ({ answer, footer }) => {
    const GetAppStatus = vi.fn(async () => answer)
    inject({ App: { GetAppStatus, ...listing }, runtime: fakeRuntime() })
    const root = mountPage()
    await settle()
    expect(GetAppStatus).toHaveBeenCalledTimes(1)
    expect(root.querySelector('.api-text')!.textContent).toBe(footer)
  })
})

describe('framework error handler', () => {
  it('replaces the page with the failure text and logs the error', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    inject({ App: { GetAppStatus: async () => Promise.reject('状态读取失败'), ...listing }, runtime: fakeRuntime() })
    const root = mountPage()
    await settle()
    expect(root.textContent).toBe('Brimal 启动失败: Error: 状态读取失败')
    expect(logged).toHaveBeenCalledWith(new Error('状态读取失败'))
  })

  it('a failing mount report is logged and leaves the view alone', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    inject({ runtime: fakeRuntime({ PageMounted: async () => Promise.reject(new Error('gone')) }) })
    const root = mountPage()
    await settle()
    expect(root.querySelector('[data-view="console"]')).not.toBeNull()
    expect(logged).toHaveBeenCalledWith('PageMounted failed', new Error('gone'))
  })
})
