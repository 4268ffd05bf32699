import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref } from 'vue'
import StreamImage from '../../../src/preview/StreamImage.vue'
import { frame, stubStreamFetch } from './streamFetch'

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

// The desktop window's way: the stream read through the relay, each frame shown as its data: URL.
describe('relayed stream image', () => {
  afterEach(() => vi.unstubAllGlobals())

  function mountRelayed() {
    const { streams } = stubStreamFetch()
    const events: string[] = []
    const src = ref('http://localhost:9099/A1/1/stream.mjpeg?fps=12&preview=5')
    const host = document.createElement('div')
    const app = createApp({
      render: () => h(StreamImage, { src: src.value, fit: 'contain', relayed: true, onLoaded: () => events.push('loaded'), onError: () => events.push('error') }),
    })
    app.mount(host)
    const image = () => host.querySelector('img')
    return { streams, events, src, image, unmount: () => app.unmount() }
  }

  it('reads through the relay frame by frame, asking for the next once the element has shown the last', async () => {
    const { streams, events, image, unmount } = mountRelayed()
    await vi.advanceTimersByTimeAsync(0)
    expect(streams[0].url).toBe('app://main/stream-relay/A1/1/stream.mjpeg?fps=12&preview=5')
    expect(image()).toBeNull()
    streams[0].answer(frame('one'))
    await vi.advanceTimersByTimeAsync(0)
    expect(image()!.getAttribute('src')).toBe(frame('one'))
    await vi.advanceTimersByTimeAsync(1000)
    expect(streams).toHaveLength(1)  // still decoding: nothing more asked for
    image()!.dispatchEvent(new Event('load'))
    await vi.advanceTimersByTimeAsync(0)
    expect(events).toEqual(['loaded'])
    expect(streams.map((s) => s.url)).toEqual([streams[0].url, streams[0].url])
    streams[1].answer(frame('three'))
    await vi.advanceTimersByTimeAsync(0)
    expect(image()!.getAttribute('src')).toBe(frame('three'))
    image()!.dispatchEvent(new Event('load'))
    expect(events).toEqual(['loaded'])
    await vi.advanceTimersByTimeAsync(0)
    expect(streams).toHaveLength(3)
    unmount()
    expect(streams[2].aborted()).toBe(true)
  })

  it('takes a frame that is the picture shown as shown, and asks for the next', async () => {
    const { streams, events, image, unmount } = mountRelayed()
    await vi.advanceTimersByTimeAsync(0)
    streams[0].answer(frame('one'))
    await vi.advanceTimersByTimeAsync(0)
    image()!.dispatchEvent(new Event('load'))
    await vi.advanceTimersByTimeAsync(0)
    streams[1].answer(frame('one'))
    await vi.advanceTimersByTimeAsync(0)
    expect(streams).toHaveLength(3)
    streams[2].answer(frame('two'))
    await vi.advanceTimersByTimeAsync(0)
    expect(image()!.getAttribute('src')).toBe(frame('two'))
    expect(events).toEqual(['loaded'])
    unmount()
  })

  it.each([
    ['a stream that stops', async () => vi.advanceTimersByTimeAsync(5000)],
    ['a broken frame', async (s: ReturnType<typeof mountRelayed>) => s.image()!.dispatchEvent(new Event('error'))],
  ])('reports %s as an error and lets go of the stream', async (_name, act) => {
    const mounted = mountRelayed()
    await vi.advanceTimersByTimeAsync(0)
    mounted.streams[0].answer(frame('one'))
    await vi.advanceTimersByTimeAsync(0)
    mounted.image()!.dispatchEvent(new Event('load'))
    await vi.advanceTimersByTimeAsync(0)
    await act(mounted)
    await nextTick()
    expect(mounted.events).toEqual(['loaded', 'error'])
    expect(mounted.streams.at(-1)!.aborted()).toBe(true)
    expect(mounted.image()).toBeNull()
    mounted.unmount()
  })

  it('a new address ends the old request and starts another', async () => {
    const { streams, src, events, unmount } = mountRelayed()
    await vi.advanceTimersByTimeAsync(0)
    src.value = 'http://127.0.0.1:9099/A1/1/stream.mjpeg?fps=12&preview=6'
    await nextTick()
    await vi.advanceTimersByTimeAsync(0)
    expect(streams[0].aborted()).toBe(true)
    expect(streams[1].url).toMatch(/preview=6$/)
    src.value = ''
    await nextTick()
    expect(streams[1].aborted()).toBe(true)
    await vi.advanceTimersByTimeAsync(20000)
    expect(events).toEqual([])
    unmount()
  })
})
