import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref } from 'vue'
import StreamImage from '../../../src/preview/StreamImage.vue'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

function mountImage() {
  const events: string[] = []
  const src = ref('http://127.0.0.1:9099/A1/1/stream.mjpeg')
  const host = document.createElement('div')
  const app = createApp({
    render: () => h(StreamImage, { src: src.value, fit: 'fill', onLoaded: () => events.push('loaded'), onError: () => events.push('error') }),
  })
  app.mount(host)
  const image = () => host.querySelector('img')!
  return { events, src, image, unmount: () => app.unmount() }
}

// jsdom's images have no natural size: after a frame they read as broken.
describe('stream image', () => {
  it('reports a stream that turned broken after a frame as an error, once', async () => {
    const { events, image, unmount } = mountImage()
    await vi.advanceTimersByTimeAsync(5000)
    expect(events).toEqual([])
    image().dispatchEvent(new Event('load'))
    expect(events).toEqual(['loaded'])
    await vi.advanceTimersByTimeAsync(999)
    expect(events).toEqual(['loaded'])
    await vi.advanceTimersByTimeAsync(1)
    expect(events).toEqual(['loaded', 'error'])
    await vi.advanceTimersByTimeAsync(5000)
    expect(events).toEqual(['loaded', 'error'])
    unmount()
  })

  it('stops looking when the address changes, and reports the element’s own error', async () => {
    const { events, src, image, unmount } = mountImage()
    image().dispatchEvent(new Event('load'))
    src.value = ''
    await nextTick()
    expect(image()).toBeNull()
    await vi.advanceTimersByTimeAsync(3000)
    expect(events).toEqual(['loaded'])
    src.value = 'http://127.0.0.1:9099/A1/1/stream.mjpeg?preview=2'
    await nextTick()
    image().dispatchEvent(new Event('error'))
    expect(events).toEqual(['loaded', 'error'])
    unmount()
  })
})
