// The panel's choices (language, request method, each command's code form)
// and the example texts they give, filled in with the example values of the
// given machine and API address. Every text follows the choices and the
// inputs; the choices start afresh with each panel.
import { computed, reactive, ref } from 'vue'
import type { MachineEntry } from '../model/machines'
import { type CommandName, type Language, type RequestMethod, commandExampleText, streamExampleText } from './exampleCode'
import { commandEntries, exampleTarget, streamEntries } from './referenceContent'

export type CodeForm = 'http' | 'function'

export interface ExampleInputs {
  device?: MachineEntry
  apiAddress: string
}

export function useReferenceExamples(inputs: ExampleInputs) {
  const language = ref<Language>('python')
  const method = ref<RequestMethod>('POST')
  const forms = reactive<Partial<Record<CommandName, CodeForm>>>({})

  const target = computed(() => exampleTarget(inputs.device, inputs.apiAddress))

  const commands = computed(() =>
    commandEntries.map((entry) => {
      const form = forms[entry.name] ?? 'http'
      return { ...entry, form, code: commandExampleText(language.value, method.value, entry.name, form, target.value) }
    }),
  )

  const streams = computed(() =>
    streamEntries.map((entry) => {
      const address = entry.address(target.value)
      return { ...entry, addressText: address, code: streamExampleText(language.value, address) }
    }),
  )

  function setForm(command: CommandName, form: CodeForm): void {
    forms[command] = form
  }

  return { language, method, commands, streams, setForm }
}

export type CommandExample = ReturnType<typeof useReferenceExamples>['commands']['value'][number]
export type StreamExample = ReturnType<typeof useReferenceExamples>['streams']['value'][number]
