// A data folder holding a generated library of N scripts (catalog.json and each script's file),
// written before the executable starts so that it loads the folder as it is: a folder with a
// catalog is never seeded. The scripts vary in system, application, type, risk and language
// like a real library, and each one's name and file carry its number, so that one of them can
// be searched for.
//
//   node tests/browser/library_data.mjs DIR N      (the same from the command line)
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const APPS = ['redis', 'oracle', 'dameng', 'linux', 'windows', 'network', 'database', 'middleware', 'container', 'backup', 'general'];
const CATS = ['deploy', 'test', 'diagnose', 'switch', 'monitor', 'uninstall', 'tool'];
const RISKS = ['readonly', 'change', 'destructive'];
const WORDS = ['巡检', '主从切换', '备份校验', '日志归档', '端口探测', '证书到期', '磁盘清理', '连接数', '慢查询', '同步状态'];
// Each entry: system, language (omitted where the file's extension tells it) and extension.
const KINDS = [['linux', '', '.sh'], ['windows', '', '.ps1'], ['linux', 'python', '.py'], ['linux', '', '.sh'], ['windows', 'groovy', '.groovy']];

// The number as the name and file carry it: five digits, so that no number is part of another.
export const libraryTag = i => String(i).padStart(5, '0');

export function libraryScript(i) {
  const [os, lang, ext] = KINDS[i % KINDS.length];
  const app = APPS[i % APPS.length];
  const word = WORDS[(i * 7) % WORDS.length];
  const tag = libraryTag(i);
  const s = {
    id: 'gen-' + tag,
    name: word + '任务-' + tag,
    file: 'gen/' + app + '/check_' + tag + ext,
    os,
  };
  if (lang) s.lang = lang;
  Object.assign(s, {
    app,
    category: CATS[i % CATS.length],
    risk: RISKS[i % RISKS.length],
    desc: '对 ' + app + ' 节点执行' + word + '，输出检查结果与建议（第 ' + (i % 97) + ' 组，共 ' + (1 + i % 5) + ' 项）。',
    usage: (os === 'windows' ? '.\\' : 'bash ') + 'check_' + tag + ext + ' --node db-' + (i % 8),
    args: '',
    params: [{ name: 'NODE', default: 'db-' + (i % 8), desc: '目标节点' }, { name: 'LIMIT', default: String(10 + i % 90), desc: '阈值' }],
    files: ['gen/' + app + '/check_' + tag + ext],
    docs: null,
  });
  return s;
}

export function scriptBody(s) {
  if (s.os === 'windows') return 'Write-Output "' + s.name + '"\n';
  return '#!/usr/bin/env bash\necho "' + s.name + '"\n';
}

// Writes the library of `n` scripts into `dir` (created when missing); returns the scripts.
export function writeLibrary(dir, n) {
  const list = [];
  for (let i = 0; i < n; i++) list.push(libraryScript(i));
  for (const s of list) {
    const p = path.join(dir, 'scripts', ...s.file.split('/'));
    mkdirSync(path.dirname(p), { recursive: true });
    writeFileSync(p, scriptBody(s));
  }
  for (const f of ['docs', 'runs', 'revisions']) mkdirSync(path.join(dir, f), { recursive: true });
  writeFileSync(path.join(dir, 'catalog.json'), JSON.stringify({ scripts: list, docs: null }, null, 2));
  return list;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [dir, n] = process.argv.slice(2);
  if (!dir || !/^\d+$/.test(n || '')) {
    console.error('usage: node library_data.mjs DIR N');
    process.exit(2);
  }
  writeLibrary(dir, Number(n));
}
