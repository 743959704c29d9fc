// Runs at scale in the page: the batch table (live statuses, last lines, re-run of the failed
// targets, cancel of the rest), queued runs (badge, dashboard count, cancel before they start),
// the run limits on the workspace view, the find box of a finished run and the search in the
// logs of the whole history.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm, freePort } from './harness.mjs';

describe('batches, queue and log search', () => {
  let srv, br, page, hostId;
  const add = (name, file, content, extra = {}) =>
    srv.api('/api/scripts', { body: { script: Object.assign({ name, file, os: 'linux' }, extra), content } });
  before(async () => {
    srv = await startServer();
    await add('bt-echo', 'bt_echo.sh', 'for i in 1 2 3; do echo "step $i of bt-echo"; done\necho "last line BT-MARK"\n');
    await add('bt-sleep', 'bt_sleep.sh', 'echo sleeping\nsleep 60\n');
    // A host nobody listens on: its run fails at once.
    const closed = await freePort();
    await srv.api('/api/hosts', { body: { name: 'bt-down', addr: '127.0.0.1', port: closed, user: 'root', password: 'pw', os: 'linux' } });
    hostId = (await srv.api('/api/hosts')).find(h => h.name === 'bt-down').id;
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
  });

  const openExecFor = async q => {
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', q);
    await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
    await page.click('.card [data-act="openExec"]');
    await page.waitForSelector('[data-act="startExec"]');
  };
  const summary = () => page.textContent('#bsum');

  test('a batch is one table: statuses, exit codes, last lines, and a re-run of the failed targets', async () => {
    await openExecFor('bt_echo');
    await page.click(`[data-target="${hostId}"]`);
    await page.click('[data-act="startExec"]');
    await page.waitForSelector('.modal-t:text("批量执行：bt-echo")');
    await page.waitForFunction(() => (document.querySelector('#bsum') || {}).textContent === '共 2 个目标 · 完成 2/2 · 成功 1', null, { timeout: 30000 });
    const rows = await page.$$eval('.btbl tbody tr.brow', rs => rs.map(r => [...r.querySelectorAll('td')].map(td => td.textContent)));
    assert.equal(rows.length, 2);
    assert.equal(rows[0][0], '本机 (Linux)');
    assert.equal(rows[0][1], '成功 (退出码 0)');
    assert.equal(rows[0][2], '0');
    assert.match(rows[0][3], /^\d+s$/);
    assert.equal(rows[0][4], 'last line BT-MARK');
    assert.equal(rows[1][0], 'bt-down');
    assert.match(rows[1][1], /^失败 \(退出码 -1\)$/);
    assert.equal(await page.textContent('[data-act="batchRerun"]'), '重新运行失败的目标 (1)');
    await screenshot(page, 'batch-table-1440');

    // The find box over the finished run's whole log, from the row's output.
    await page.click('.brow[data-i="0"] [data-act="batchOut"]');
    await page.waitForFunction(() => (document.querySelector('.bout') || { textContent: '' }).textContent.includes('BT-MARK'));
    await page.fill('.bout .ov-q', 'OF BT-ECHO');
    await page.waitForFunction(() => document.querySelector('.bout .ov-n')?.textContent === '1/3');
    assert.equal(await page.textContent('.bout mark.cur'), 'of bt-echo');
    await page.click('.bout [data-act="ovNext"]');
    assert.equal(await page.textContent('.bout .ov-n'), '2/3');

    const before = (await srv.api('/api/batches')).length;
    await page.click('[data-act="batchRerun"]');
    assert.equal(await page.textContent('.confirm-m'), '在 1 个失败或已取消的目标上重新运行「bt-echo」？');
    await answerConfirm(page, true);
    await page.waitForFunction(() => (document.querySelector('#bsum') || {}).textContent === '共 1 个目标 · 完成 1/1 · 成功 0', null, { timeout: 30000 });
    const list = await srv.api('/api/batches');
    assert.equal(list.length, before + 1);
    assert.deepEqual(list[0].targets, [hostId]);
    assert.equal(await page.$$eval('.btbl tbody tr.brow', rs => rs.length), 1);
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });

  test('queued runs: badge, dashboard count, cancel before the start, and 取消全部', async () => {
    await gotoView(page, 'ws');
    await page.waitForFunction(() => (document.querySelector('#rl-max') || {}).value === '32');
    assert.equal(await page.inputValue('#rl-host'), '4');
    await page.fill('#rl-max', '1');
    await page.click('[data-act="rlSave"]');
    await page.waitForSelector('#toast:text("并发上限已保存")');
    assert.equal((await srv.api('/api/settings/runs')).maxRuns, 1);

    const b = await srv.api('/api/batches', { body: { scriptId: (await srv.api('/api/scripts')).find(s => s.name === 'bt-sleep').id, targets: ['local', hostId] } });
    await gotoView(page, 'dash');
    await page.waitForFunction(() => (document.querySelector('.dash-queued.on') || {}).textContent === '排队 1');
    await gotoView(page, 'runs');
    await page.waitForSelector('.runs-tbl .pill.queued');
    assert.equal(await page.textContent('.runs-tbl .pill.queued'), '排队中');
    // The status filter offers the queued runs.
    await page.selectOption('.rf-status', 'queued');
    assert.equal(await page.$$eval('.runs-tbl tbody tr', rs => rs.length), 1);
    await page.selectOption('.rf-status', '');

    // The queued run's output says where it waits; cancelling it ends it before it starts.
    await page.click(`[data-act="openRun"][data-id="${b.runIds[1]}"]`);
    await page.waitForSelector('#run-pill .pill.queued');
    await page.waitForFunction(() => document.querySelector('#run-out')?.textContent?.includes('[排队] 等待空闲执行槽位 (第 1 个)'));
    await page.click('#run-cancel');
    await answerConfirm(page, true);
    await page.waitForSelector('#run-pill .pill.canceled', { timeout: 15000 });
    assert.ok(!(await page.textContent('#run-out')).includes('[SSH]'), 'the cancelled run never connected');
    await page.click('.modal .x');

    await page.evaluate(id => openBatch(id), b.id);
    await page.waitForFunction(() => /^共 2 个目标 · 完成 1\/2/.test((document.querySelector('#bsum') || {}).textContent || ''));
    await page.click('[data-act="batchCancelAll"]');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已取消 1 个执行")');
    await page.waitForFunction(() => (document.querySelector('#bsum') || {}).textContent === '共 2 个目标 · 完成 2/2 · 成功 0', null, { timeout: 20000 });
    assert.equal(await page.textContent('[data-act="batchRerun"]'), '重新运行失败的目标 (2)');
    await page.click('.modal .x');
    await srv.api('/api/settings/runs', { body: { maxRuns: 32 } });
    assert.deepEqual(page.errors, []);
  });

  test('search in the logs of every run', async () => {
    await gotoView(page, 'runs');
    await page.click('[data-act="openLogSearch"]');
    await page.fill('#ls-q', 'bt-mark');
    await page.press('#ls-q', 'Enter');
    await page.waitForSelector('.ls-tbl');
    const rows = await page.$$eval('.ls-tbl tbody tr', rs => rs.map(r => [...r.querySelectorAll('td')].map(td => td.textContent)));
    assert.equal(rows.length, 1);
    assert.deepEqual(rows[0].slice(0, 4), ['bt-echo', '本机 (Linux)', '5', 'last line BT-MARK']);
    assert.equal(await page.textContent('.ls-tbl mark'), 'BT-MARK');
    assert.equal(await page.textContent('.ls-sum'), '共 1 条匹配（搜索了 ' + (await srv.api('/api/runs')).length + ' 次执行的日志）');
    await page.click('.ls-tbl [data-act="openRun"]');
    await page.waitForSelector('#run-pill .pill.success');
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });
});
