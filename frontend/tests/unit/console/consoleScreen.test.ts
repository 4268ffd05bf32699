// The console screen mounted in jsdom over a recording App: the failure texts
// of preview launches and homing, which need scripted native answers.
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { App as VueApp } from 'vue'
import { createPage } from '../../../src/page'
import { fakeRuntime, inject, settle } from '../helpers'

const crop = (outputWidth: number, outputHeight: number) => ({
  points: [],
  outputWidth,
  outputHeight,
  sourceWidth: 1920,
  sourceHeight: 1080,
})

function machine(stations: Array<[number, string]>) {
  return {
    id: 'BR1A2B3C',
    shortId: '2B3C',
    name: 'Line-A',
    displayName: 'Line-A',
    port: '/dev/pts/4',
    connected: true,
    stations: stations.map(([id, resolution]) => ({ id, resolution, xyCalibrated: true, zCalibrated: false })),
  }
}

let page: VueApp | undefined

async function mount(app: Record<string, unknown>, crops: Record<string, unknown>): Promise<HTMLElement> {
  localStorage.setItem(
    'brimal-camera-config-v1',
    JSON.stringify({ BR1A2B3C: { camera: { id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true }, cameraCrops: crops } }),
  )
  inject({ App: { GetAppStatus: async () => ({ apiAddress: 'http://127.0.0.1:9099', version: '1.1.0' }), ...app }, runtime: fakeRuntime() })
  document.body.innerHTML = '<div id="app"></div>'
  page = createPage()
  page.mount('#app')
  await settle()
  return document.getElementById('app')!
}

function button(root: HTMLElement, text: string, within: ParentNode = root): HTMLButtonElement {
  const found = [...within.querySelectorAll('button')].find((b) => b.textContent!.trim() === text)
  if (!found) throw new Error(`no button ${text} in ${root.innerHTML}`)
  return found
}

afterEach(() => {
  page?.unmount()
  page = undefined
  inject(undefined)
  localStorage.clear()
})

describe('preview launch failures', () => {
  it.each([
    {
      name: 'a crop without size and a resolution without two numbers',
      stations: [[1, 'unknown']] as Array<[number, string]>,
      crops: { '1': crop(0, 0) },
      click: (root: HTMLElement) => button(root, '实时预览', root.querySelector('tr[data-station="1"]')!),
      error: '工位 1 尚未保存摄像头裁剪区域',
    },
    {
      name: 'no station with crop and size',
      stations: [[1, 'unknown'], [2, '1080x2400']] as Array<[number, string]>,
      crops: { '1': crop(0, 0) },
      click: (root: HTMLElement) => button(root, '所有工位实时预览'),
      error: '当前机器还没有已保存摄像头区域的工位',
    },
    {
      name: 'the native side refuses',
      stations: [[1, '1080x2400']] as Array<[number, string]>,
      crops: { '1': crop(20000, 10) },
      click: (root: HTMLElement) => button(root, '实时预览', root.querySelector('tr[data-station="1"]')!),
      error: '预览尺寸或工位号无效',
    },
    {
      name: 'a machine without stations shows the failure in place of the placeholder',
      stations: [] as Array<[number, string]>,
      crops: { '7': crop(720, 1600) },
      click: (root: HTMLElement) => button(root, '所有工位实时预览'),
      error: '当前机器还没有已保存摄像头区域的工位',
    },
  ])('$name', async ({ stations, crops, click, error }) => {
    const OpenStationPreview = vi.fn(async () => Promise.reject(new Error('预览尺寸或工位号无效')))
    const OpenAllStationPreviews = vi.fn(async () => null)
    const listing = async () => [machine(stations)]
    const root = await mount({ RefreshDevices: listing, ListDevices: listing, OpenStationPreview, OpenAllStationPreviews }, crops)
    if (stations.length === 0) expect(root.querySelector('.placeholder')!.textContent).toContain('还没有已校准工位')
    click(root).click()
    await settle()
    expect(root.querySelector('.preview-error')!.textContent).toBe(error)
    expect(root.querySelector('.placeholder')).toBeNull()
    expect(OpenAllStationPreviews).not.toHaveBeenCalled()
  })
})

describe('homing', () => {
  it('a refusal stays in the dialog, and a second confirm while homing is ignored', async () => {
    let finish!: (value: unknown) => void
    const HomeDevice = vi.fn(() => new Promise((_, reject) => (finish = () => reject(new Error('归零失败: ERR LIMIT')))))
    const listing = async () => [machine([[1, '1080x2400']])]
    const root = await mount({ RefreshDevices: listing, ListDevices: listing, HomeDevice }, {})
    button(root, '归零').click()
    await settle()
    const dialog = root.querySelector('[role="dialog"]')!
    button(root, '开始归零', dialog).click()
    await settle()
    expect(dialog.textContent).toContain('正在归零，过程可能需要几十秒…')
    const busy = button(root, '归零中', dialog)
    expect(busy.disabled).toBe(true)
    busy.click()
    expect(HomeDevice).toHaveBeenCalledTimes(1)
    expect(HomeDevice).toHaveBeenCalledWith('BR1A2B3C')
    finish(undefined)
    await settle()
    expect(dialog.querySelector('.dialog-error')!.textContent).toBe('归零失败: ERR LIMIT')
    expect(button(root, '开始归零', dialog).disabled).toBe(false)
  })
})
