// Script library windows against the real executable: the editor's language rules and
// saving, revisions, and the run dialog's argument and environment building.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm, closedPort } from './harness.mjs';

describe('script library windows', () => {
  let srv, br, page;
  before(async () => {
    srv = await startServer();
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
  });

  const val = sel => page.$eval(sel, e => e.value);

  test('editor: templates follow the language, typed content stays, file names pick the language', async () => {
    await gotoView(page, 'scripts');
    await page.click('.toolbar [data-act="newScript"]');
    await page.waitForSelector('#se-content');
    assert.equal(await page.textContent('.modal-t'), '新增脚本');
    const bashTpl = await val('#se-content');
    assert.match(bashTpl, /^#!\/usr\/bin\/env bash\nset -euo pipefail\n/);
    assert.equal(await val('#se-os'), 'linux');
    assert.equal(await val('#se-cat'), 'deploy');
    assert.equal(await val('#se-risk'), 'change');
    assert.equal(await page.getAttribute('#se-file', 'placeholder'), 'check_x.sh');
    await page.selectOption('#se-lang', 'python');
    assert.match(await val('#se-content'), /import platform/);
    assert.equal(await page.getAttribute('#se-file', 'placeholder'), 'check_x.py');
    await page.selectOption('#se-lang', 'api');
    assert.match(await val('#se-content'), /"requests"/);
    await page.click('#se-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\n# typed by hand');
    await page.selectOption('#se-lang', 'groovy');
    assert.match(await val('#se-content'), /# typed by hand$/);
    await page.fill('#se-content', '   \n');
    await page.fill('#se-file', 'deploy.ps1');
    assert.equal(await val('#se-lang'), 'powershell');
    assert.equal(await val('#se-os'), 'windows');
    assert.match(await val('#se-content'), /powershell sample/);
    await screenshot(page, 'script-editor-1440');
    // Saving without a file name stops in the page.
    await page.fill('#se-file', '');
    await page.click('[data-act="saveScript"]');
    await page.waitForSelector('#toast:text("请填写文件名")');
    // A save that the server refuses keeps the editor open with its input.
    await page.fill('#se-name', '网页测试脚本');
    await page.fill('#se-file', 'web_case.ps1');
    await page.selectOption('#se-os', 'linux');
    await page.click('[data-act="saveScript"]');
    await page.waitForSelector('#toast.bad');
    assert.equal(await val('#se-name'), '网页测试脚本');
    await page.fill('#se-file', 'web_case.sh');
    assert.equal(await val('#se-lang'), 'bash');
    await page.fill('#se-desc', '  由浏览器测试创建  ');
    await page.click('[data-act="saveScript"]');
    await page.waitForSelector('#toast:text("已保存")');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    const s = (await srv.api('/api/scripts')).find(x => x.file === 'web_case.sh');
    assert.ok(s, 'saved script listed');
    assert.deepEqual([s.name, s.desc, s.lang, s.os, s.custom, s.app], ['网页测试脚本', '由浏览器测试创建', 'bash', 'linux', true, 'general']);
    const got = await srv.api('/api/scripts/' + encodeURIComponent(s.id));
    assert.match(got.content, /bash sample/);
    assert.deepEqual(page.errors, []);
  });

  test('editor of an existing script, revisions with preview and restore', async () => {
    const s = (await srv.api('/api/scripts')).find(x => x.file === 'web_case.sh');
    await page.fill('#scriptQ', 'web_case');
    await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
    await page.click('.card [data-act="editScript"]');
    await page.waitForSelector('#se-content');
    assert.equal(await page.textContent('.modal-t'), '编辑脚本 · 网页测试脚本');
    assert.equal(await page.$eval('#se-file', e => e.readOnly), true);
    assert.equal(await page.$eval('#se-lang', e => e.disabled), true);
    const before = await val('#se-content');
    await page.fill('#se-content', 'echo second version\n');
    await page.click('[data-act="saveScript"]');
    await page.waitForSelector('#toast:text("已更新")');
    assert.equal((await srv.api('/api/scripts/' + encodeURIComponent(s.id))).content, 'echo second version\n');
    await page.click('.card [data-act="openDetail"]');
    await page.click('.modal [data-act="openRevisions"]');
    await page.waitForSelector('.rev');
    assert.equal(await page.textContent('.modal-t'), '修订历史 · 网页测试脚本');
    assert.equal(await page.$$eval('.rev', r => r.length), 1);
    await page.click('.rev [data-act="revPreview"]');
    await page.waitForFunction(() => !document.querySelector('.rev-src').classList.contains('hide'));
    assert.equal(await page.textContent('.rev-src'), before);
    await page.click('.rev [data-act="revRestore"]');
    assert.equal(await page.textContent('.confirm-m'), '恢复该历史版本？当前内容将先归档为新修订。');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已恢复历史版本")');
    assert.equal((await srv.api('/api/scripts/' + encodeURIComponent(s.id))).content, before);
    await page.fill('#scriptQ', '');
    assert.deepEqual(page.errors, []);
  });

  test('run dialog builds -Name arguments for Windows scripts and env for the others', async () => {
    const closed = await closedPort();
    await srv.api('/api/hosts', { body: { name: 'win-t', addr: '127.0.0.1', port: closed, user: 'Administrator', password: 'pw', os: 'windows' } });
    await srv.api('/api/hosts', { body: { name: 'lin-t', addr: '127.0.0.1', port: closed, user: 'root', password: 'pw', os: 'linux' } });
    const params = [{ name: 'Port', default: '6379', desc: '端口' }, { name: 'Force', default: '', desc: '开关：强制' }, { name: 'Path', default: '', desc: '目录' }];
    await srv.api('/api/scripts', { body: { script: { name: 'win-args', file: 'win_args.ps1', os: 'windows', params, usage: 'win_args.ps1 -Port 1' }, content: 'Write-Output hi\n' } });
    await srv.api('/api/scripts', { body: { script: { name: 'lin-args', file: 'lin_args.sh', os: 'linux', params, args: '--default' }, content: 'echo hi\n' } });
    await srv.api('/api/scripts', { body: { script: { name: 'api-args', file: 'api_args.api.json', os: 'windows' }, content: '{"requests":[{"url":"http://127.0.0.1:1/"}]}' } });
    await page.reload();
    await page.waitForSelector('#nav button');
    await gotoView(page, 'scripts');
    const hosts = await srv.api('/api/hosts');
    const win = hosts.find(h => h.name === 'win-t'), lin = hosts.find(h => h.name === 'lin-t');

    const openFor = async q => {
      await page.fill('#scriptQ', q);
      await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
      await page.click('.card [data-act="openExec"]');
      await page.waitForSelector('[data-act="startExec"]');
    };
    const runBody = async () => {
      const req = page.waitForRequest(r => r.url().endsWith('/api/runs') && r.method() === 'POST');
      await page.click('[data-act="startExec"]');
      return (await req).postDataJSON();
    };

    await openFor('win_args');
    const targets = await page.$$eval('[data-target]', cs => cs.map(c => [c.dataset.target, c.checked]));
    assert.deepEqual(targets, [[win.id, true]], 'a Windows script on a Linux workbench offers the Windows hosts only');
    assert.ok((await page.textContent('.modal-b')).includes('脚本参数（自动拼为 -Name 值；开关填 true 生效）'));
    assert.deepEqual(await page.$$eval('.pval', b => b.map(x => x.value)), ['6379', '', '']);
    await page.fill('.pval[data-i="1"]', 'TRUE');
    await page.fill('.pval[data-i="2"]', 'C:\\my dir');
    await page.fill('#ex-args', '  -Verbose ');
    await screenshot(page, 'run-dialog-1440');
    let body = await runBody();
    assert.deepEqual([body.scriptId !== '', body.target, body.args, body.env, body.serviceId],
      [true, win.id, '-Port 6379 -Force -Path "C:\\my dir" -Verbose', {}, '']);
    await page.waitForSelector('.modal-t:text("执行输出")');
    await page.click('.modal .x');

    await openFor('lin_args');
    assert.deepEqual(await page.$$eval('[data-target]', cs => cs.map(c => c.dataset.target)), ['local', lin.id]);
    assert.equal(await val('#ex-args'), '--default');
    assert.deepEqual(await page.$$eval('.pval', b => b.map(x => x.value)), ['', '', '']);
    await page.fill('.pval[data-i="0"]', ' 6380 ');
    body = await runBody();
    assert.deepEqual([body.target, body.args, body.env], ['local', '--default', { Port: '6380' }]);
    await page.waitForSelector('.modal-t:text("执行输出")');
    await page.click('.modal .x');

    await openFor('api_args');
    const apiTargets = await page.$$eval('[data-target]', cs => cs.map(c => c.parentElement.textContent));
    assert.deepEqual(apiTargets, ['本机 (Linux) · 请求从管理机发起']);
    assert.equal(await page.$eval('#ex-args', e => e.disabled), true);
    await page.click('.modal .x');

    // No target at all: a disabled start button and the hint.
    await srv.api('/api/hosts/' + encodeURIComponent(win.id), { method: 'DELETE' });
    await page.reload();
    await page.waitForSelector('#nav button');
    await gotoView(page, 'scripts');
    await openFor('win_args');
    assert.ok((await page.textContent('.modal-b')).includes('无可用目标，请先添加主机'));
    assert.equal(await page.$eval('[data-act="startExec"]', b => b.disabled), true);
    await page.click('.modal .x');
    await page.fill('#scriptQ', '');
    assert.deepEqual(page.errors, []);
  });

  test('single-script export and import through the file chooser', async () => {
    await page.goto(srv.base + '/');
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'web_case');
    await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
    const dl = page.waitForEvent('download');
    await page.click('.card [data-act="exportScript"]');
    const zip = await (await dl).path();
    await page.fill('#scriptQ', '');
    await page.setInputFiles('#scriptFile', { name: 'bare_import.sh', mimeType: 'text/plain', buffer: Buffer.from('echo imported\n') });
    await page.waitForSelector('#toast.ok:text("已导入：")');
    assert.equal(await page.$eval('#scriptFile', i => i.value), '', 'the chooser is cleared for the next pick');
    const bare = (await srv.api('/api/scripts')).find(x => x.file.endsWith('bare_import.sh'));
    assert.ok(bare && bare.custom);
    assert.equal(await page.textContent('#toast'), '已导入：' + bare.name);
    const count = (await srv.api('/api/scripts')).length;
    await page.setInputFiles('#scriptFile', zip);
    await page.waitForSelector('#toast.ok:text("已导入：网页测试脚本")');
    assert.equal((await srv.api('/api/scripts')).length, count + 1);
    await page.setInputFiles('#scriptFile', { name: 'broken.zip', mimeType: 'application/zip', buffer: Buffer.from('PK not really') });
    await page.waitForSelector('#toast.bad:text("导入失败：")');
    assert.deepEqual(page.errors, []);
  });
});
