// The native exposure control of the calibration view: the control as last
// read, the mode select and the logarithmic time slider, and the chain of
// exposure writes (one at a time, in the order asked; slider moves settle
// for 100 ms first; a mode change drops a pending slider write).
import { shallowRef } from 'vue'
import { failureText } from '../failureText'
import { type ExposureControl } from '../model/cameraControls'
import { snapExposure } from '../imaging/exposureMetering'
import { EXPOSURE_FAILED, exposureAtPosition } from './calibrationCrop'
import type { ExposureControls } from './cameraControlAccess'

export const SLIDER_SETTLE_MS = 100
export const WRITE_SETTLE_MS = 120

export interface ExposureDeps {
  cameraName(): string
  controls(): ExposureControls
  /** The camera's generation: a write started under another one stops without effect. */
  generation(): number
  hasStream(): boolean
  writeMemo(): void
  markUnsaved(): void
  /** Replaces the control error (an edit's own outcome). */
  setControlError(text: string): void
  /** Adds a text to the control error, keeping the texts shown before it (the steps of an opening). */
  addControlError(text: string): void
  sleep?(ms: number): Promise<void>
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export function useExposureControl(deps: ExposureDeps) {
  const sleep = deps.sleep ?? defaultSleep
  /** The control as shown; none while unsupported or unread. */
  const control = shallowRef<ExposureControl | null>(null)
  let chain: Promise<void> = Promise.resolve()
  let timer: ReturnType<typeof setTimeout> | undefined

  /**
   * One exposure write: the value snapped, written, read back after 120 ms.
   * Never fails. An edit (`withMemo`) clears the last control failure first
   * and writes the memo; the restore at opening keeps what an earlier step
   * reported and adds its own failure to it.
   */
  async function write(manual: boolean, value: number, withMemo: boolean): Promise<void> {
    const current = control.value
    if (!current || !deps.hasStream()) return
    const generation = deps.generation()
    const name = deps.cameraName()
    const snapped = snapExposure(current, value)
    if (!Number.isFinite(snapped)) return
    if (withMemo) deps.setControlError('')
    try {
      const controls = deps.controls()
      await controls.SetCameraExposure(name, manual, snapped)
      if (deps.generation() !== generation) return
      await sleep(WRITE_SETTLE_MS)
      if (deps.generation() !== generation) return
      const read = await controls.GetCameraExposure(name)
      if (deps.generation() !== generation) return
      control.value = read?.supported ? read : { ...(control.value ?? current), manual, value: snapped }
      if (withMemo) deps.writeMemo()
    } catch (failure) {
      if (deps.generation() !== generation) return
      const text = EXPOSURE_FAILED + failureText(failure)
      if (withMemo) deps.setControlError(text)
      else deps.addControlError(text)
    }
  }

  /** Appends a write to the chain; it runs once every earlier write has ended, unless the generation changed by then. */
  function enqueue(manual: () => boolean, value: () => number): Promise<void> {
    const generation = deps.generation()
    const link = chain.then(() => (deps.generation() === generation ? write(manual(), value(), true) : undefined))
    chain = link
    return link
  }

  function cancelPending(): void {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  /** The mode select. */
  function setManual(manual: boolean): Promise<void> | undefined {
    cancelPending()
    const current = control.value
    if (!current) return undefined
    control.value = { ...current, manual }
    deps.writeMemo()
    deps.markUnsaved()
    return enqueue(() => manual, () => current.value)
  }

  /** The time slider: shows the value at once and writes it once the slider has rested for 100 ms. */
  function setPosition(position: number): void {
    const current = control.value
    if (!current) return
    const value = exposureAtPosition(current, position)
    if (value === undefined) return
    control.value = { ...current, value }
    deps.writeMemo()
    deps.markUnsaved()
    cancelPending()
    timer = setTimeout(() => {
      timer = undefined
      void enqueue(
        () => control.value?.manual ?? current.manual,
        () => control.value?.value ?? value,
      )
    }, SLIDER_SETTLE_MS)
  }

  /** Forgets the control (the camera closed); a pending slider write is dropped. */
  function reset(): void {
    cancelPending()
    control.value = null
  }

  /** Resolves once every write asked for so far has ended. */
  const settled = () => chain

  return { control, write, setManual, setPosition, cancelPending, reset, settled }
}
