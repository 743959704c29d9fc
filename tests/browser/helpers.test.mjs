// Unit tests of the page's pure helpers (language detection, app order, service address,
// relative next-run wording), loaded from the page sources into a VM context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ctx = vm.createContext({ window: {} });
for (const f of ['lib/00_state.js', 'lib/10_util.js', 'views/sched.js']) {
  // Registration of click handlers needs the page's ACT/CHG tables; give empty ones.
  if (f.startsWith('views')) vm.runInContext('var ACT = {}, CHG = {}, INP = {};', ctx);
  vm.runInContext(readFileSync(path.join(root, 'web/src', f), 'utf8'), ctx, { filename: f });
}
const run = src => vm.runInContext(src, ctx);

test('langOf: explicit language, then the file extension, then powershell', () => {
  const cases = [
    [{ lang: 'python', file: 'a.sh' }, 'python'],
    [{ lang: '', file: 'x.groovy' }, 'groovy'],
    [{ file: 'CHECK.API.JSON' }, 'api'],
    [{ file: 'a.json' }, 'powershell'],
    [{ file: 'notes.txt' }, 'powershell'],
    [{ file: 'run.MJS' }, 'playwright'],
    [{ file: 'x.psm1' }, 'powershell'],
    [{ file: 'x.bat' }, 'powershell'],
    [{ file: 'a.py' }, 'python'],
    [{ file: 'dir.sh/x' }, 'powershell'],
  ];
  for (const [s, want] of cases) assert.equal(run(`langOf(${JSON.stringify(s)})`), want, JSON.stringify(s));
});

test('appOpts keeps first-appearance order and moves general last', () => {
  run(`scripts = [{app:'general'},{app:'redis'},{app:'oracle'},{app:'redis'},{app:''}]`);
  assert.deepEqual(JSON.parse(run('JSON.stringify(appOpts())')), ['redis', 'oracle', 'general']);
});

test('svcUrl follows the server address rule', () => {
  const cases = [
    [{ protocol: 'https', host: 'h', port: 443, path: 'api' }, 'https://h/api'],
    [{ protocol: 'https', host: 'h', port: 8443, path: 'api' }, 'https://h:8443/api'],
    [{ protocol: '', host: 'h' }, 'http://h'],
    [{ protocol: 'http', host: 'h', port: 80, path: '/x' }, 'http://h/x'],
    [{ protocol: 'https', host: 'h', port: 80 }, 'https://h:80'],
    [{ protocol: 'tcp', host: 'db1', port: 0 }, 'tcp://db1'],
  ];
  for (const [s, want] of cases) assert.equal(run(`svcUrl(${JSON.stringify(s)})`), want, JSON.stringify(s));
});

test('badges escape every value and keep their order', () => {
  const h = run(`badges({os:'linux', file:'a.sh', app:'<x>', category:'test', risk:'destructive', admin:true, custom:true})`);
  assert.equal(h, '<div class="badges"><span class="badge linux">Linux</span><span class="badge lg-bash">Bash</span>' +
    '<span class="badge &lt;x&gt;">&lt;x&gt;</span><span class="badge cat">测试</span><span class="badge destructive">高危</span>' +
    '<span class="badge admin">需管理员</span><span class="badge ">自定义</span></div>');
});

test('fmtNext wording', () => {
  const at = ms => `fmtNext(new Date(Date.now() + ${ms}).toISOString())`;
  assert.equal(run(at(90500)), "2 分钟后");  // 90 s, with slack for the time between the two clocks
  assert.equal(run(at(20000)), '1 分钟后');
  assert.equal(run(at(-5000)), '即将执行');
  assert.equal(run(at(3 * 3600000 + 60000)), '3 小时后');
  assert.equal(run(at(2.6 * 86400000)), '3 天后');
  assert.equal(run(`fmtNext('0001-01-01T00:00:00Z')`), '—');
  assert.equal(run(`fmtNext('')`), '—');
});
