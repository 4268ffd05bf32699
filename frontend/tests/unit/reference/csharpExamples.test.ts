// @vitest-environment node
// The C# examples cannot run here (no .NET on Debian 12): each is parsed with
// the tree-sitter C# grammar instead, which must find no error, and every type
// and extension method it names must have its namespace imported, since the
// texts do not rely on a project's implicit usings.
import { createRequire } from 'node:module'
import { beforeAll, describe, expect, it } from 'vitest'
import { Language, type Node, Parser } from 'web-tree-sitter'
import { type ExampleTarget, commandNames, functionFormText, httpFormText, requestMethods, streamExampleText } from '../../../src/reference/exampleCode'

const require = createRequire(import.meta.url)
let parser: Parser

beforeAll(async () => {
  await Parser.init()
  parser = new Parser()
  parser.setLanguage(await Language.load(require.resolve('tree-sitter-c-sharp/tree-sitter-c_sharp.wasm')))
})

// The names the examples use, and the namespace each needs.
const namespaces: Record<string, string> = {
  Console: 'System',
  Uri: 'System',
  Convert: 'System',
  Dictionary: 'System.Collections.Generic',
  Select: 'System.Linq',
  Where: 'System.Linq',
  HttpClient: 'System.Net.Http',
  PostAsJsonAsync: 'System.Net.Http.Json',
  Timeout: 'System.Threading',
  Task: 'System.Threading.Tasks',
  File: 'System.IO',
  VideoCapture: 'OpenCvSharp',
  Mat: 'OpenCvSharp',
}

function identifiers(node: Node, into: Set<string>): Set<string> {
  if (node.type === 'identifier') into.add(node.text)
  for (const child of node.namedChildren) if (child) identifiers(child, into)
  return into
}

function problems(node: Node, into: string[]): string[] {
  if (node.isError || node.isMissing) into.push(`${node.type} at ${node.startPosition.row + 1}:${node.startPosition.column + 1}: ${node.text.slice(0, 60)}`)
  for (const child of node.children) if (child) problems(child, into)
  return into
}

const targets: ExampleTarget[] = [
  { apiAddress: 'http://127.0.0.1:9099', machineId: 'YOUR_BRIMAL_ID', station: 1 },
  { apiAddress: 'http://127.0.0.1:9099/', machineId: 'A"B\\C{x}', station: 12 },
]

const texts: Array<[string, string]> = []
for (const target of targets) {
  for (const command of commandNames) {
    for (const method of requestMethods) texts.push([`${method} ${command} ${target.machineId}`, httpFormText('csharp', method, command, target)])
    texts.push([`function ${command} ${target.machineId}`, functionFormText('csharp', command, target)])
  }
  texts.push([`stream ${target.machineId}`, streamExampleText('csharp', `${target.apiAddress}/${target.machineId}/camera/stream.mjpeg?fps=30`)])
}

describe('C# examples', () => {
  it.each(texts)('%s parses, with every namespace it needs', (_what, text) => {
    const tree = parser.parse(text)!
    expect(problems(tree.rootNode, [])).toEqual([])
    const usings = new Set([...text.matchAll(/^using ([\w.]+);$/gm)].map((m) => m[1]))
    const missing = [...identifiers(tree.rootNode, new Set())]
      .filter((name) => name in namespaces && !usings.has(namespaces[name]))
      .map((name) => `${name} needs using ${namespaces[name]}`)
    expect(missing).toEqual([])
  })

  it('the parse check finds a broken text', () => {
    const broken = httpFormText('csharp', 'POST', 'click', targets[0]).replace('};', '}')
    expect(problems(parser.parse(broken)!.rootNode, [])).not.toEqual([])
  })
})
