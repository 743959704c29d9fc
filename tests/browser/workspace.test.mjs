// Workspace view against the real executable: figures, update source, cloud settings and
// the quick backup without an address, export and import, clear (two confirmations) and reset.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm, closedPort, startDav, startFileServer } from './harness.mjs';

describe('workspace', () => {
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

  test('figures and the quick backup without an address', async () => {
    await gotoView(page, 'dash');
    await page.click('[data-act="dashBackup"]');
    await page.waitForSelector('#toast:text("请先在工作区配置云备份")');
    await page.waitForFunction(() => document.body.dataset.view === 'ws');
    await page.waitForSelector('.ws-fig');
    const info = await srv.api('/api/workspace');
    const figs = await page.$$eval('.ws-fig', fs => fs.map(f => [f.querySelector('.t').textContent, f.querySelector('.v').textContent]));
    assert.deepEqual(figs, [['脚本', String(info.scripts)], ['文档', String(info.docs)], ['主机', '0'], ['服务', '0'],
      ['执行记录', '0'], ['定时任务', '0'], ['内容大小', Math.round(info.bytes / 1024) + ' KB']]);
    assert.equal(await page.textContent('.ws-dir'), info.dir);
    await page.waitForFunction(() => document.querySelector('#up-ver')?.textContent?.startsWith('当前 v'));
    const up = await srv.api('/api/update');
    assert.equal(await page.textContent('#up-ver'), '当前 v' + up.version);
    assert.equal(await page.getAttribute('#up-src', 'placeholder'), '内置源：' + up.builtin);
    await page.click('[data-panel="help-up"]');
    assert.ok((await page.textContent('#help-up')).startsWith('升级说明内置升级源为官网 ' + up.builtin));
    assert.equal(await page.getAttribute('[data-panel="help-up"]', 'title'), '收起描述');
    await screenshot(page, 'workspace-1440');
    assert.deepEqual(page.errors, []);
  });

  test('update source and cloud settings', async () => {
    await page.goto(srv.base + '/');
    await gotoView(page, 'ws');
    await page.waitForFunction(() => (document.querySelector('#up-ver') || {}).textContent);
    await page.fill('#up-src', 'ftp://nope');
    await page.click('[data-act="upSave"]');
    await page.waitForSelector('#toast:text("升级源需为 http(s) 地址，留空则恢复内置源")');
    await page.fill('#up-src', '');
    await page.click('[data-act="upSave"]');
    await page.waitForSelector('#toast:text("已恢复内置升级源")');
    assert.equal(await page.$eval('#up-src', i => i.value), '');
    // Cloud: save with a password, which then only shows as stored.
    const closed = await closedPort();
    await page.fill('#cl-url', `http://127.0.0.1:${closed}/dav/`);
    await page.fill('#cl-dir', 'backups');
    await page.fill('#cl-user', 'u1');
    await page.fill('#cl-pass', 'secret');
    await page.fill('#cl-keep', '');
    await page.click('[data-act="clSave"]');
    await page.waitForSelector('#toast:text("云备份配置已保存")');
    let c = await srv.api('/api/cloud');
    assert.deepEqual([c.url, c.dir, c.user, c.keep, c.hasPassword, c.enabled], [`http://127.0.0.1:${closed}/dav/`, 'backups', 'u1', 10, true, false]);
    assert.equal(await page.$eval('#cl-pass', i => i.value), '');
    assert.equal(await page.getAttribute('#cl-pass', 'placeholder'), '已保存（留空保持不变）');
    assert.equal(await page.textContent('#cl-state'), '自动备份已关闭');
    await page.click('.ws .switch');
    await page.waitForSelector('#toast:text("自动备份已开启")');
    c = await srv.api('/api/cloud');
    assert.deepEqual([c.enabled, c.hasPassword], [true, true], 'an empty password box keeps the stored one');
    await page.click('[data-act="clTest"]');
    await page.waitForSelector('#toast:text("连接失败：")');
    await page.click('[data-act="clBackup"]');
    await page.waitForSelector('#toast:text("备份失败：")');
    await page.waitForFunction(() => document.querySelector('[data-act="clBackup"]')?.textContent === '立即备份' &&
      document.querySelector('#cl-state').textContent.includes('失败：'));
    await page.click('.ws .switch');
    await page.waitForSelector('#toast:text("自动备份已关闭")');
    assert.deepEqual(page.errors, []);
  });

  test('export, import, clear with two confirmations and reset', async () => {
    await page.goto(srv.base + '/');
    await gotoView(page, 'ws');
    await page.waitForSelector('[data-act="wsExport"]');
    const before = await srv.api('/api/workspace');
    const dl = page.waitForEvent('download');
    await page.click('[data-act="wsExport"]');
    const zip = await (await dl).path();
    // Clearing needs both confirmations.
    await page.click('[data-act="wsClear"]');
    assert.equal(await page.textContent('.confirm-m'), '清空工作区？全部脚本、文档、主机与执行记录将被删除！');
    await answerConfirm(page, true);
    assert.equal(await page.textContent('.confirm-m'), '二次确认：不可恢复，建议先导出备份。继续清空？');
    await answerConfirm(page, false);
    assert.equal((await srv.api('/api/workspace')).scripts, before.scripts);
    await page.click('[data-act="wsClear"]');
    await answerConfirm(page, true);
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("工作区已清空")');
    await page.waitForFunction(() => document.querySelector('#metaInfo')?.textContent?.includes(' 0 个脚本'));
    assert.equal((await srv.api('/api/workspace')).scripts, 0);
    await gotoView(page, 'scripts');
    await page.waitForSelector('text=没有匹配的脚本');
    await gotoView(page, 'ws');
    await page.waitForSelector('[data-act="wsImport"]');
    // Import the exported package back.
    await page.setInputFiles('#wsFile', zip);
    assert.match(await page.textContent('.confirm-m'), /^导入「.+」并覆盖当前工作区？$/);
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("工作区已导入")');
    assert.equal((await srv.api('/api/workspace')).scripts, before.scripts);
    await page.waitForFunction(n => document.querySelector('#metaInfo')?.textContent?.includes(` ${n} 个脚本`), before.scripts);
    // A broken package is refused with the server's message.
    await page.waitForSelector('[data-act="wsImport"]');
    await page.setInputFiles('#wsFile', { name: 'broken.zip', mimeType: 'application/zip', buffer: Buffer.from('not a zip') });
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("导入失败：")');
    // Reset brings the built-in library back.
    await page.click('[data-act="wsReset"]');
    assert.equal(await page.textContent('.confirm-m'), '恢复示例数据？当前工作区将被清空并写回内置示例。');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已恢复示例数据")');
    assert.equal((await srv.api('/api/workspace')).scripts, before.scripts);
    assert.deepEqual(page.errors, []);
  });

  test('update check against a loopback update source', async () => {
    const src = await startFileServer({ '/latest.json': JSON.stringify({ version: '1.4.8', file: 'Tessaline-1.4.8.exe' }) });
    try {
      await page.goto(srv.base + '/');
      await gotoView(page, 'ws');
      await page.waitForFunction(() => (document.querySelector('#up-ver') || {}).textContent);
      await page.fill('#up-src', src.base);
      await page.click('[data-act="upSave"]');
      await page.waitForSelector('#toast:text("升级源已保存")');
      await page.click('[data-act="upCheck"]');
      await page.waitForFunction(() => document.querySelector('#up-res')?.textContent === '已是最新版本（v1.4.8）。');
      assert.equal(await page.textContent('[data-act="upCheck"]'), '检查更新');
      src.files['/latest.json'] = JSON.stringify({ version: '9.9.9', notes: '修复 <b>若干</b> 问题', releasedAt: '2030-01-02', file: 'x.exe', sha256: '0'.repeat(64) });
      await page.click('[data-act="upCheck"]');
      await page.waitForSelector('.up-card');
      assert.equal(await page.textContent('.up-card b'), '发现新版本 v9.9.9');
      assert.equal(await page.textContent('.up-notes'), '修复 <b>若干</b> 问题');
      await screenshot(page, 'update-available-1440');
      // Only the confirmation is checked: applying would replace the executable under test.
      await page.click('[data-act="upApply"]');
      assert.equal(await page.textContent('.confirm-m'), '升级到 v9.9.9？将自动下载、校验并重启应用，工作区数据不受影响。');
      await answerConfirm(page, false);
      delete src.files['/latest.json'];
      await page.click('[data-act="upCheck"]');
      await page.waitForSelector('#up-res .warnbox');
      await page.fill('#up-src', '');
      await page.click('[data-act="upSave"]');
      await page.waitForSelector('#toast:text("已恢复内置升级源")');
      assert.deepEqual(page.errors, []);
    } finally {
      await src.stop();
    }
  });

  test('cloud backup, restore and delete through a loopback WebDAV server', async () => {
    const dav = await startDav();
    try {
      await page.goto(srv.base + '/');
      await gotoView(page, 'ws');
      await page.waitForSelector('#cl-url');
      await page.waitForFunction(() => (document.querySelector('#cl-state')?.textContent ?? '') !== '');
      await page.fill('#cl-url', dav.url);
      await page.fill('#cl-dir', 'tess/backups');
      await page.fill('#cl-user', dav.user);
      await page.fill('#cl-pass', dav.password);
      await page.click('[data-act="clTest"]');
      await page.waitForSelector('#toast:text("连接正常")');
      // The dashboard's quick backup uses the stored settings.
      await gotoView(page, 'dash');
      await page.click('[data-act="dashBackup"]');
      await page.waitForSelector('#toast.ok:text("备份完成：tessaline-")');
      assert.equal(await page.textContent('[data-act="dashBackup"]'), '立即云备份');
      const marker = await srv.api('/api/scripts', { body: { script: { name: 'after-backup', file: 'after_backup.sh', os: 'linux' }, content: 'echo x\n' } });
      await gotoView(page, 'ws');
      await page.waitForFunction(() => document.querySelector('#cl-state')?.textContent?.includes('成功'));
      await page.click('[data-act="clRestore"]');
      await page.waitForSelector('.cl-item');
      assert.equal(await page.textContent('.modal-t'), '云端恢复');
      const name = await page.textContent('.cl-item .cl-name');
      assert.match(name, /^tessaline-\d{8}-\d{6}\.\d{3}\.zip$/);
      assert.match(await page.textContent('.cl-item .dim'), /^\d+ KB · .+/);
      await screenshot(page, 'cloud-restore-1440');
      await page.click('.cl-item [data-act="clRestoreOne"]');
      assert.equal(await page.textContent('.confirm-m'), `恢复备份「${name}」并覆盖当前工作区？`);
      await answerConfirm(page, true);
      await page.waitForSelector('#toast.ok:text("已从云端备份恢复")');
      assert.equal((await srv.api('/api/scripts')).some(x => x.id === marker.id), false, 'the restore replaced the workspace');
      assert.equal((await srv.api('/api/cloud')).hasPassword, true);
      await page.click('[data-act="clRestore"]');
      await page.waitForSelector('.cl-item');
      await page.click('.cl-item [data-act="clDeleteOne"]');
      assert.equal(await page.textContent('.confirm-m'), `删除云端备份「${name}」？`);
      await answerConfirm(page, true);
      await page.waitForSelector('#toast:text("已删除")');
      assert.equal(await page.$$eval('.cl-item', r => r.length), 0);
      await page.click('.modal .x');
      await page.click('[data-act="clRestore"]');
      await page.waitForSelector('#toast:text("云端暂无备份")');
      assert.deepEqual(page.errors, []);
    } finally {
      await dav.stop();
    }
  });
});
