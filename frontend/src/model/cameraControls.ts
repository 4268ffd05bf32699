// The camera-control records the native side reads from a camera. Exposure
// values are in the camera's unit of 100 µs.

/** A camera's exposure control as the native read gives it. */
export interface ExposureControl {
  supported: boolean
  manual: boolean
  value: number
  min: number
  max: number
  step: number
  default?: number
  /** Never filled by the native read; a consumer that finds entries snaps to them. */
  values?: number[]
}

/** A camera's gain control; the native side only ever reports it unsupported. */
export interface GainControl {
  supported: boolean
  automatic: boolean
  value: number
  min: number
  max: number
  step: number
  default: number
}
