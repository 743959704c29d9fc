// A failed start-up load and the keyboard rules of windows, against the real executable:
// until a load succeeds every view shows the failure and "重试"; Escape closes the top
// window, Ctrl+S saves an editor, Enter submits a window's form, and a destructive
// confirmation starts on "取消" so that Enter never runs it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot } from './harness.mjs';

describe('load failure and keys', () => {
  let srv, br, page;
  before(async () => {
    srv = await startServer();
    await srv.api('/api/scripts', { body: { script: { name: 'key-danger', file: 'key_danger.sh', os: 'linux', risk: 'destructive' }, content: 'echo boom\n' } });
    br = await openBrowser();
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
  });

  test('a failed start-up load shows the failure in every view until a retry succeeds', async () => {
    page = br.ctx.pages()[0] || await br.ctx.newPage();
    page.errors = [];
    page.on('pageerror', e => page.errors.push(e.message));
    // The run list fails while the test holds it; everything else is the real server.
    let failing = true;
    await page.route('**/api/runs', route => (failing
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"磁盘不可读"}' })
      : route.continue()));
    await page.goto(srv.base + '/');
    await page.waitForSelector('.load-failed');
    for (const v of ['scripts', 'dash', 'runs', 'hosts']) {
      await gotoView(page, v);
      const main = await page.$eval('#main', m => ({ text: m.textContent, buttons: [...m.querySelectorAll('button')].map(b => b.textContent) }));
      assert.equal(main.text, '加载失败：磁盘不可读重试', v);
      assert.deepEqual(main.buttons, ['重试']);
    }
    await screenshot(page, 'load-failed-1440');
    // A retry that fails again keeps the failure; one that succeeds draws the current view.
    await page.click('[data-act="retryLoad"]');
    await page.waitForSelector('[data-act="retryLoad"]:not([disabled])');
    assert.equal(await page.textContent('.load-failed'), '加载失败：磁盘不可读重试');
    failing = false;
    await page.click('[data-act="retryLoad"]');
    await page.waitForSelector('.load-failed', { state: 'detached' });
    assert.ok((await page.textContent('#main')).includes('Linux 主机'), 'the current view is drawn');
    await gotoView(page, 'scripts');
    assert.ok(!(await page.textContent('#main')).includes('共 0 个脚本'));
    assert.match(await page.textContent('#metaInfo'), /^v/);
    await page.unroute('**/api/runs');
    assert.deepEqual(page.errors, []);
  });

  test('Escape, Ctrl+S, Enter and the focus of a destructive confirmation', async () => {
    page = await openPage(br.ctx, srv.base);
    const windows = () => page.$$eval('.modal-bd', m => m.length);
    // Escape closes the top window.
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'key_danger');
    await page.click('.card [data-act="openDetail"]');
    await page.waitForSelector('.modal');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal-bd', { state: 'detached' });

    // Ctrl+S saves the script editor and closes it.
    await page.click('.card [data-act="editScript"]');
    await page.waitForSelector('#se-content');
    await page.fill('#se-content', 'echo saved-by-key\n');
    await page.focus('#se-content');
    await page.keyboard.press('Control+s');
    await page.waitForSelector('#toast:text("已更新")');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    const s = (await srv.api('/api/scripts')).find(x => x.name === 'key-danger');
    const detail = await srv.api('/api/scripts/' + s.id);
    assert.equal(detail.content, 'echo saved-by-key\n');

    // Enter in a text box submits the window's form.
    await gotoView(page, 'services');
    await page.click('[data-act="newService"]');
    await page.waitForSelector('.modal');
    await page.fill('#sv-name', 'key-svc');
    await page.fill('#sv-host', '127.0.0.1');
    await page.focus('#sv-name');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#toast:text("已保存")');
    assert.equal(await windows(), 0);
    assert.ok((await srv.api('/api/services')).some(v => v.name === 'key-svc'));

    // Enter in the run dialog of a destructive script asks first, on "取消": a second Enter
    // declines, and nothing ran.
    const before = (await srv.api('/api/runs')).length;
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'key_danger');
    await page.click('.card [data-act="openExec"]');
    await page.waitForSelector('#ex-args');
    await page.focus('#ex-args');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.confirm-bd');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '取消');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.confirm-bd', { state: 'detached' });
    assert.equal(await windows(), 1, 'declining keeps the run dialog');
    assert.equal((await srv.api('/api/runs')).length, before);
    // Escape in the confirmation closes only it; Escape again closes the dialog.
    await page.focus('#ex-args');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.confirm-bd');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.confirm-bd', { state: 'detached' });
    assert.equal(await windows(), 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    assert.equal((await srv.api('/api/runs')).length, before);
    assert.deepEqual(page.errors, []);
  });

  test('an empty usage draws no bar; every cloud action without an address says so alike', async () => {
    page = await openPage(br.ctx, srv.base);
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'key_danger');
    await page.click('.card [data-act="openDetail"]');
    await page.waitForSelector('.modal [data-tabp="use"]');
    assert.equal(await page.$$eval('.modal [data-tabp="use"] .codeline', c => c.length), 0);
    assert.ok(!(await page.textContent('.modal [data-tabp="use"]')).includes('用法：'));
    await page.keyboard.press('Escape');
    await gotoView(page, 'ws');
    await page.waitForSelector('#cl-url');
    await page.fill('#cl-url', '');
    const requests = [];
    page.on('request', r => { if (r.url().includes('/api/cloud/')) requests.push(r.url()); });
    for (const act of ['clTest', 'clBackup', 'clRestore']) {
      await page.evaluate(() => { const t = document.querySelector('#toast'); if (t) t.remove(); });
      await page.click(`[data-act="${act}"]`);
      assert.equal(await page.textContent('#toast'), '未配置云备份地址', act);
    }
    assert.deepEqual(requests, [], 'nothing is sent without an address');
    assert.deepEqual(page.errors, []);
  });
});
