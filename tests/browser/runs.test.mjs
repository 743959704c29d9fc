// Runs and schedules against the real executable: live output windows, end pills, cancel,
// the follow rule of the output box, batch starts, the run history and the schedule view.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm, closedPort } from './harness.mjs';

describe('runs and schedules', () => {
  let srv, br, page, closed;
  const add = (name, file, content, extra = {}) =>
    srv.api('/api/scripts', { body: { script: Object.assign({ name, file, os: 'linux' }, extra), content } });
  before(async () => {
    srv = await startServer();
    closed = await closedPort();
    await add('rt-exit3', 'rt_exit3.sh', 'echo line-one\necho "<b>two</b>"\nexit 3\n');
    await add('rt-sleep', 'rt_sleep.sh', 'echo started\nsleep 30\n');
    await add('rt-stream', 'rt_stream.sh', 'for i in $(seq 1 300); do echo "row $i"; sleep 0.01; done\n');
    await add('rt-danger', 'rt_danger.sh', 'echo danger-ok\n', { risk: 'destructive' });
    await add('rt-args', 'rt_args.sh', 'echo "args=$1 foo=$FOO"\n', { params: [{ name: 'FOO', default: '', desc: 'a variable' }] });
    await srv.api('/api/hosts', { body: { name: 'rt-host', addr: '127.0.0.1', port: closed, user: 'root', password: 'pw', os: 'linux' } });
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
  const onlyTarget = async target => {
    for (const c of await page.$$('[data-target]')) {
      const t = await c.getAttribute('data-target');
      if ((t === target) !== await c.isChecked()) await c.click();
    }
  };

  test('single run: live output, end pill and the run history', async () => {
    await openExecFor('rt_exit3');
    await onlyTarget('local');
    await page.click('[data-act="startExec"]');
    await page.waitForSelector('#run-pill .pill.failed');
    assert.equal(await page.textContent('#run-pill'), '失败 (退出码 3)');
    const out = await page.textContent('#run-out');
    assert.ok(out.includes('line-one\n<b>two</b>\n'), out);
    assert.equal(await page.$$eval('#run-out b', b => b.length), 0);
    assert.equal(await page.$eval('#run-cancel', b => b.disabled), true);
    // The local target reads as everywhere else, and a run without arguments ends there.
    assert.equal(await page.textContent('#run-info'), 'rt-exit3 → 本机 (Linux)');
    await screenshot(page, 'run-output-1440');
    await page.click('.modal .x');
    await gotoView(page, 'runs');
    const row = await page.$$eval('.tbl tbody tr:first-child td', tds => tds.map(t => t.textContent));
    assert.equal(row[1].trim(), 'rt-exit3');
    assert.equal(row[4], '失败');
    assert.match(row[5], /^\d+s$/);
    // Opening a finished run replays its whole log with the final pill at once.
    await page.click('.tbl tbody tr:first-child [data-act="openRun"]');
    await page.waitForSelector('#run-pill .pill.failed');
    assert.ok((await page.textContent('#run-out')).includes('line-one'));
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });

  test('cancel asks first and ends the run as canceled', async () => {
    await openExecFor('rt_sleep');
    await onlyTarget('local');
    await page.click('[data-act="startExec"]');
    await page.waitForFunction(() => (document.querySelector('#run-out') || { textContent: '' }).textContent.includes('started'));
    await page.click('#run-cancel');
    assert.equal(await page.textContent('.confirm-m'), '确认取消本次执行？');
    await answerConfirm(page, false);
    assert.equal(await page.textContent('#run-pill'), '运行中');
    await page.click('#run-cancel');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已发送取消")');
    await page.waitForSelector('#run-pill .pill.canceled', { timeout: 15000 });
    assert.equal(await page.textContent('#run-pill'), '已取消 (退出码 -1)');
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });

  test('the output box follows the bottom until the operator scrolls up', async () => {
    await openExecFor('rt_stream');
    await onlyTarget('local');
    await page.click('[data-act="startExec"]');
    await page.waitForFunction(() => (document.querySelector('#run-out') || { textContent: '' }).textContent.split('\n').length > 60);
    const atBottom = () => page.$eval('#run-out', b => b.scrollHeight - b.scrollTop - b.clientHeight <= 30);
    assert.equal(await atBottom(), true);
    await page.$eval('#run-out', b => { b.scrollTop = 0; });
    const lines = await page.$eval('#run-out', b => b.textContent.split('\n').length);
    await page.waitForFunction(n => document.querySelector('#run-out')?.textContent.split('\n').length > n + 30, lines);
    assert.equal(await page.$eval('#run-out', b => b.scrollTop), 0, 'stays put while scrolled up');
    await page.$eval('#run-out', b => { b.scrollTop = b.scrollHeight; });
    await page.waitForSelector('#run-pill .pill.success', { timeout: 20000 });
    assert.equal(await atBottom(), true);
    assert.ok((await page.textContent('#run-out')).includes('row 300\n'));
    await page.click('.modal .x');
  });

  test('a destructive script on two targets asks once and follows both in the batch window', async () => {
    await openExecFor('rt_danger');
    const hosts = await srv.api('/api/hosts');
    const host = hosts.find(h => h.name === 'rt-host');
    const labels = await page.$$eval('[data-target]', cs => cs.map(c => c.dataset.target));
    assert.deepEqual(labels, ['local', host.id]);
    await page.click(`[data-target="${host.id}"]`);
    await page.click('[data-act="startExec"]');
    assert.equal(await page.textContent('.confirm-m'), '确认在所选 2 个目标上执行高危脚本「rt-danger」？');
    await answerConfirm(page, false);
    assert.equal(await page.textContent('.modal-t'), '执行：rt-danger', 'declining leaves the dialog open');
    await page.click('[data-act="startExec"]');
    await answerConfirm(page, true);
    await page.waitForSelector('.modal-t:text("批量执行：rt-danger")');
    await page.waitForFunction(() => (document.querySelector('#bsum') || {}).textContent === '共 2 个目标 · 完成 2/2 · 成功 1', null, { timeout: 30000 });
    const pills = await page.$$eval('.bpill', p => p.map(x => x.textContent));
    assert.equal(pills[0], '成功 (退出码 0)');
    assert.match(pills[1], /^失败 \(退出码 -?\d+\)$/);
    await page.click('.brow [data-act="batchOut"]');
    await page.waitForFunction(() => (document.querySelector('.bout') || { textContent: '' }).textContent.includes('danger-ok'));
    await screenshot(page, 'batch-window-1440');
    await page.click('.modal .x');
    const runs = (await srv.api('/api/runs')).filter(r => r.scriptName === 'rt-danger');
    assert.equal(runs.length, 2);
    assert.equal(runs[0].group, runs[1].group);
    assert.match(runs[0].group, /^batch-\d+$/);
    assert.deepEqual(runs.map(r => r.origin), ['batch', 'batch']);
    await gotoView(page, 'runs');
    assert.equal(await page.$$eval('.tbl tbody tr', rs => rs.filter(r => r.textContent.includes('rt-danger') && r.textContent.includes('批量')).length), 2);
    assert.deepEqual(page.errors, []);
  });

  test('schedule editor, switch, run now and delete', async () => {
    await gotoView(page, 'sched');
    await page.click('.sec-h [data-act="newSched"]');
    await page.waitForSelector('#sc-script');
    assert.equal(await page.textContent('.modal-t'), '新增定时任务');
    assert.equal(await page.isVisible('#sc-every'), true);
    assert.equal(await page.isVisible('#sc-at'), false);
    // A Windows script on this Linux workbench without Windows hosts has no target.
    const scripts = await srv.api('/api/scripts');
    const winScript = scripts.find(s => s.os === 'windows' && s.lang !== 'api' && !s.file.endsWith('.api.json'));
    await page.selectOption('#sc-script', winScript.id);
    assert.deepEqual(await page.$$eval('#sc-target option', o => o.map(x => [x.value, x.textContent])), [['', '无可用目标，请先添加主机']]);
    await page.click('[data-act="saveSched"]');
    await page.waitForSelector('#toast:text("请选择执行目标")');
    const s = scripts.find(x => x.name === 'rt-exit3');
    await page.selectOption('#sc-script', s.id);
    assert.deepEqual(await page.$$eval('#sc-target option', o => o.map(x => x.value)).then(v => v[0]), 'local');
    await page.selectOption('#sc-mode', 'daily');
    assert.equal(await page.isVisible('#sc-every'), false);
    await page.selectOption('#sc-mode', 'interval');
    await page.fill('#sc-every', '0');
    await page.click('[data-act="saveSched"]');
    await page.waitForSelector('#toast.bad');
    assert.equal(await page.$$eval('.modal-bd', m => m.length), 1, 'a refused save keeps the editor');
    await page.fill('#sc-every', '5');
    await page.click('[data-act="saveSched"]');
    await page.waitForSelector('#toast:text("定时任务已创建")');
    await page.waitForSelector('.tbl tbody tr');
    const cells = await page.$$eval('.tbl tbody tr:first-child td', t => t.map(x => x.textContent));
    assert.match(cells[0], /^rt-exit3/);
    assert.match(cells[1], /^本机 \(/);
    assert.equal(cells[2], '每 5 分钟');
    assert.match(cells[3], /^5 分钟后/);
    assert.equal(cells[4], '—');
    await screenshot(page, 'sched-list-1440');
    // Switching off saves at once and shows 已停用 after the reload.
    await page.click('.tbl tbody tr:first-child .switch');
    await page.waitForSelector('#toast:text("已停用")');
    assert.equal(await page.textContent('.tbl tbody tr:first-child td:nth-child(4)'), '已停用');
    assert.equal((await srv.api('/api/schedules'))[0].enabled, false);
    // Run now opens the output window of the new run.
    await page.click('.tbl tbody tr:first-child [data-act="runSchedNow"]');
    await page.waitForSelector('#run-pill .pill.failed');
    await page.click('.modal .x');
    const runs = await srv.api('/api/runs');
    assert.equal(runs[0].origin, 'schedule');
    await gotoView(page, 'runs');
    assert.ok((await page.textContent('.tbl tbody tr:first-child')).includes('定时'));
    await gotoView(page, 'sched');
    await page.click('.tbl tbody tr:first-child [data-act="delSched"]');
    assert.equal(await page.textContent('.confirm-m'), '确认删除该定时任务？删除后不再自动执行。');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已删除")');
    await page.waitForSelector('text=暂无定时任务，点击右上角"新增定时任务"创建');
    // The dashboard with this history, for the record.
    await gotoView(page, 'dash');
    await page.waitForTimeout(600);
    await screenshot(page, 'dash-with-runs-1440');
    assert.notEqual(await page.textContent('.fig:nth-child(3) .fig-v'), '0');
    assert.deepEqual(page.errors, []);
  });

  test('run history filters by status, script, target and time; 再次运行 repeats a run', async () => {
    await openExecFor('rt_args');
    await onlyTarget('local');
    await page.fill('#ex-args', 'a1');
    await page.fill('.pval', 'bar');
    await page.click('[data-act="startExec"]');
    await page.waitForSelector('#run-pill .pill.success');
    assert.ok((await page.textContent('#run-out')).includes('args=a1 foo=bar'));
    assert.equal(await page.textContent('#run-info'), 'rt-args → 本机 (Linux) · a1');
    await page.click('.modal .x');
    await gotoView(page, 'runs');
    const all = (await srv.api('/api/runs')).length;
    const rowsText = () => page.$$eval('.runs-tbl tbody tr', rs => rs.map(r => [...r.children].map(td => td.textContent)));
    const pick = async (key, value) => {
      await page.selectOption(`.rf-${key}`, value);
      await page.waitForFunction(([k, v]) => document.querySelector(`.rf-${k}`).value === v, [key, value]);
    };
    // One table of cases: each filter alone, then two together with no match.
    await pick('script', 'rt-args');
    assert.deepEqual((await rowsText()).map(r => r[1].trim()), ['rt-args']);
    assert.equal(await page.textContent('.sec-h .count'), `共 1 条（全部 ${all} 条）`);
    await pick('status', 'failed');
    await page.waitForSelector('text=没有符合筛选条件的执行记录');
    await page.click('[data-act="rfiltClear"]');
    await pick('status', 'failed');
    const failed = await rowsText();
    assert.ok(failed.length > 0 && failed.every(r => r[4] === '失败'));
    await page.click('[data-act="rfiltClear"]');
    const targets = await page.$$eval('.rf-target option', o => o.map(x => x.value));
    assert.deepEqual(targets, ['', '本机 (Linux)', 'rt-host']);
    await pick('target', 'rt-host');
    const remote = await rowsText();
    assert.ok(remote.length > 0 && remote.every(r => r[2] === 'rt-host'));
    await pick('target', '');
    await pick('time', '1h');
    assert.equal((await rowsText()).length, all, 'every run started within the hour');
    await page.click('[data-act="rfiltClear"]');
    assert.equal(await page.textContent('.sec-h .count'), `共 ${all} 条`);

    // At 800 px names keep their line, both buttons stay whole and in view, the status too.
    await page.setViewportSize({ width: 800, height: 900 });
    // Measured in one evaluation: rows handed from one call to the next may have been redrawn
    // by a run's change meanwhile, and a detached element measures 0.
    const layout = await page.evaluate(() => [...document.querySelectorAll('.runs-tbl tbody tr')].map(r => {
      const name = r.querySelector('td.rn b');
      const [a, b] = r.querySelectorAll('td:last-child .btn');
      const cell = r.querySelector('td:last-child').getBoundingClientRect();
      const wrap = r.closest('.tbl-wrap').getBoundingClientRect();
      const ra = a.getBoundingClientRect(), rb = b.getBoundingClientRect();
      return { nameLines: name.getClientRects().length, nameH: name.getBoundingClientRect().height,
        inside: ra.left >= cell.left && rb.right <= cell.right + 0.5 && ra.right <= cell.right + 0.5,
        status: (() => { const p = r.querySelector('.pill').getBoundingClientRect(); const hit = document.elementFromPoint(p.left + p.width / 2, p.top + p.height / 2); return !!hit && !!hit.closest('.pill'); })(),
        inView: ra.left >= wrap.left && rb.right <= wrap.right };
    }));
    assert.ok(layout.length > 0);
    for (const l of layout) {
      assert.equal(l.nameLines, 1);
      assert.ok(l.nameH < 24, 'one line of text');
      assert.equal(l.status, true, 'the status is not under the pinned buttons');
      assert.equal(l.inside, true);
      assert.equal(l.inView, true, 'the buttons show without scrolling sideways');
    }
    await screenshot(page, 'runs-800');
    await page.setViewportSize({ width: 1440, height: 900 });

    // 再次运行: the same script, target, arguments and variables, after a question.
    await pick('script', 'rt-args');
    await page.click('.runs-tbl [data-act="rerun"]');
    assert.equal(await page.textContent('.confirm-m'), '再次运行「rt-args」→ 本机 (Linux)，参数 a1？');
    await answerConfirm(page, true);
    await page.waitForSelector('#run-pill .pill.success');
    assert.ok((await page.textContent('#run-out')).includes('args=a1 foo=bar'));
    await page.click('.modal .x');
    const [again, first] = (await srv.api('/api/runs')).filter(r => r.scriptName === 'rt-args');
    assert.notEqual(again.id, first.id);
    assert.deepEqual([again.scriptId, again.target, again.args, again.env], [first.scriptId, first.target, first.args, first.env]);
    assert.deepEqual(again.env, { FOO: 'bar' });
    await page.waitForFunction(() => document.querySelectorAll('.runs-tbl tbody tr').length === 2);
    await page.click('[data-act="rfiltClear"]');
    assert.deepEqual(page.errors, []);
  });

  test('every view with this data at 800, 1440 and 1920 px stays within the window', async () => {
    for (const width of [800, 1440, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      for (const key of ['dash', 'scripts', 'hosts', 'services', 'sched', 'runs', 'docs', 'ws']) {
        await gotoView(page, key);
        if (key === 'docs') await page.waitForSelector('#doc-pane .md');
        await page.waitForTimeout(400); // let the rise-in animations settle for the picture
        const [scrollW, winW] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        assert.ok(scrollW <= winW, `${key} at ${width}: page ${scrollW} px wide`);
        await screenshot(page, `data-${key}-${width}`);
      }
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    assert.deepEqual(page.errors, []);
  });
});
