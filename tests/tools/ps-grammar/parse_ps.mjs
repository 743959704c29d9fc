// Parses PowerShell files with a PowerShell grammar and prints every syntax error found.
// Usage: node parse_ps.mjs FILE...   Exit code 0 when every file parses, 1 otherwise.
//
// The grammar does not know numeric multipliers (1MB, 1GB); they are read as plain numbers.
// It also rejects bare-word lists as command arguments (-Property A, B): quote such words.
import { Parser, Language } from 'web-tree-sitter';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
await Parser.init();
const grammar = await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
const parser = new Parser();
parser.setLanguage(grammar);

let failed = 0;
for (const file of process.argv.slice(2)) {
  const src = readFileSync(file, 'utf8')
    .replace(/^\uFEFF/, '')
    .replace(/(\d)(KB|MB|GB|TB|PB)\b/gi, '$1');
  const problems = [];
  const walk = (node) => {
    if (node.type === 'ERROR' || node.isMissing) {
      const text = src.slice(node.startIndex, Math.min(node.endIndex, node.startIndex + 60)).replace(/\n/g, '\\n');
      problems.push(`${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}: ` +
        (node.isMissing ? `missing ${node.type}` : `syntax error near "${text}"`));
    }
    for (const child of node.children) walk(child);
  };
  walk(parser.parse(src).rootNode);
  if (problems.length) {
    failed++;
    for (const p of problems.slice(0, 10)) console.log(p);
  }
}
process.exit(failed ? 1 : 0);
