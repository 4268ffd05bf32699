// The station actions the device manager understands, with their parameters
// in reading order, defaults and inclusive ranges. The list itself lives in
// stationActions.json, a copy of the native builder's table
// (src/device/commands.cpp); a native unit test compares the two, so they
// cannot drift apart.
import table from './stationActions.json'

export type ParamKind = 'coordinate' | 'number' | 'integer' | 'interpolator' | 'controlPoints' | 'token'

export interface ActionParam {
  key: string
  kind: ParamKind
  /** Number and integer parameters: the value used when the key is not given. */
  default?: number
  minimum?: number
  maximum?: number
  required?: boolean
}

export interface StationAction {
  word: string
  /** The word this one is another name for, or "". */
  aliasOf: string
  params: ActionParam[]
}

export const stationActions: readonly StationAction[] = table as StationAction[]

/** The action of a word, or undefined when the builder does not know it. */
export function findAction(word: string): StationAction | undefined {
  return stationActions.find((action) => action.word === word)
}
