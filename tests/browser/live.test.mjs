// File ownership in the script editor, password boxes for secret parameters, and views that
// follow the server's record changes without a refresh.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, openPage, gotoView, screenshot } from './harness.mjs';

const WAIT = { timeout: 15000 };

describe('live records', () => {
  let srv, br, page, gate;
  before(async () => {
    srv = await startServer();
    gate = path.join(srv.dataDir, 'gate');
    // Waits until the test opens the gate, so the run's end comes when the test says.
    await srv.api('/api/scripts', {
      body: {
        script: { id: 'lv-wait', name: 'lv-wait', file: 'linux/lv_wait.sh', os: 'linux' },
        content: `while [ ! -f '${gate}' ]; do sleep 0.05; done\necho opened\n`,
      },
    });
    await srv.api('/api/scripts', {
      body: {
        script: {
          id: 'lv-pwd', name: 'lv-pwd', file: 'linux/lv_pwd.sh', os: 'linux',
          params: [{ name: 'DB_PWD', default: '', desc: '口令', secret: true }, { name: 'MODE', default: 'a', desc: '模式' }],
        },
        content: '[ "$DB_PWD" = "typed-pw-1" ] && echo pwd-arrived\n',
      },
    });
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
  });

  test('the script editor names the script that already uses a file', async () => {
    const before = (await srv.api('/api/scripts/lx-sysinfo')).content;
    await gotoView(page, 'scripts');
    await page.click('[data-act="newScript"]');
    await page.waitForSelector('#se-file');
    await page.fill('#se-name', 'mine');
    await page.fill('#se-file', 'linux\\sysinfo.sh');
    await page.waitForSelector('#se-file-taken:not(.hide)', WAIT);
    assert.equal(await page.textContent('#se-file-taken'), '文件 linux/sysinfo.sh 已被脚本「Linux 系统概况」使用，请换一个文件名');
    await page.click('[data-act="saveScript"]');
    await page.waitForSelector('#toast.bad');
    assert.equal(await page.$$eval('.modal-bd', m => m.length), 1, 'the editor stays open');
    assert.equal((await srv.api('/api/scripts/lx-sysinfo')).content, before, 'nothing was overwritten');
    // A free name clears the message and saves.
    await page.fill('#se-file', 'linux/lv_mine.sh');
    await page.waitForSelector('#se-file-taken.hide', { state: 'attached' });
    await page.click('[data-act="saveScript"]');
    await page.waitForSelector('#toast:text("已保存")');
    assert.deepEqual(page.errors, []);
  });

  test('a secret parameter is typed into a password box with the eye button', async () => {
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'lv_pwd');
    await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
    await page.click('.card [data-act="openExec"]');
    const pw = '.modal-bd .pw input.pval[data-secret="1"]';
    await page.waitForSelector(pw);
    assert.equal(await page.getAttribute(pw, 'type'), 'password');
    assert.equal(await page.getAttribute('.modal-bd input.pval[data-secret=""]', 'type'), null, 'other parameters stay plain boxes');
    await page.fill(pw, 'typed-pw-1');
    await page.click('.modal-bd .pw [data-act="eye"]');
    assert.equal(await page.getAttribute(pw, 'type'), 'text');
    await page.click('.modal-bd .pw [data-act="eye"]');
    await page.click('[data-act="startExec"]');
    await page.waitForSelector('#run-pill .pill.success', WAIT);
    assert.ok((await page.textContent('#run-out')).includes('pwd-arrived'));
    await page.click('.modal .x');
    const runs = await srv.api('/api/runs');
    assert.equal(runs[0].env.DB_PWD, '******');
    assert.ok(!JSON.stringify(runs).includes('typed-pw-1'));

    // The schedule editor offers the same box and keeps the password it does not show.
    await gotoView(page, 'sched');
    await page.click('.sec-h [data-act="newSched"]');
    await page.waitForSelector('#sc-script');
    await page.selectOption('#sc-script', 'lv-pwd');
    await page.waitForSelector('#sc-params ' + pw.replace('.modal-bd ', ''));
    assert.equal(await page.getAttribute('#sc-params input.pval[data-secret="1"]', 'type'), 'password');
    assert.equal(await page.$$eval('#sc-params .pw [data-act="eye"]', b => b.length), 1);
    await page.fill('#sc-params input.pval[data-secret="1"]', 'typed-pw-1');
    await page.fill('#sc-every', '60');
    await page.click('[data-act="saveSched"]');
    await page.waitForSelector('#toast:text("定时任务已创建")');
    const [sched] = await srv.api('/api/schedules');
    assert.equal(sched.env.DB_PWD, '******');
    await page.click('.tbl tbody tr:first-child [data-act="editSched"]');
    await page.waitForSelector('#sc-params input.pval[data-secret="1"]');
    assert.equal(await page.inputValue('#sc-params input.pval[data-secret="1"]'), '', 'the stored password is not shown');
    await page.click('[data-act="saveSched"]');
    await page.waitForSelector('#toast:text("定时任务已更新")');
    const fired = await srv.api('/api/schedules/' + sched.id + '/run', { method: 'POST' });
    for (;;) {
      const r = await srv.api('/api/runs/' + fired.id);
      if (r.status !== 'running') break;
      await new Promise(res => setTimeout(res, 50));
    }
    assert.ok((await srv.api('/api/runs/' + fired.id + '/log')).includes('pwd-arrived'), 'the kept password reached the script');
    await srv.api('/api/schedules/' + sched.id, { method: 'DELETE' });
    assert.deepEqual(page.errors, []);
  });

  test('the schedule list, run list and dashboard follow runs without a refresh', async () => {
    await srv.api('/api/schedules', { body: { scriptId: 'lv-wait', target: 'local', mode: 'interval', every: 60, enabled: true } });
    await gotoView(page, 'sched');
    // The one manual refresh: what follows must come by itself.
    await page.click('.sec-h [data-act="reload"]');
    await page.waitForSelector('.tbl tbody tr:has-text("lv-wait")');
    await page.click('.tbl tbody tr:has-text("lv-wait") [data-act="runSchedNow"]');
    await page.waitForSelector('#run-pill .pill.running');
    await page.click('.modal .x');
    assert.equal(await page.$$eval('.tbl tbody tr', r => r.length), 1);
    const last = '.tbl tbody tr:first-child td:nth-child(5)';
    await page.waitForFunction(sel => document.querySelector(sel).textContent.includes('运行中'), last, WAIT);
    writeFileSync(gate, '');
    // No click, no reload: the row leaves 运行中 once the run ended.
    await page.waitForFunction(sel => document.querySelector(sel).textContent.includes('成功'), last, WAIT);
    assert.ok(!(await page.textContent(last)).includes('运行中'));
    await screenshot(page, 'sched-live-1440');

    // A run started elsewhere shows up in the run list, and its end too.
    await gotoView(page, 'runs');
    const rows = await page.$$eval('.tbl tbody tr', r => r.length);
    const run = await srv.api('/api/runs', { body: { scriptId: 'lv-pwd', target: 'local', env: { DB_PWD: 'x' } } });
    await page.waitForFunction(n => document.querySelectorAll('.tbl tbody tr').length === n + 1, rows, WAIT);
    await page.waitForFunction(() => document.querySelector('.tbl tbody tr:first-child td:nth-child(5)')?.textContent === '失败', null, WAIT);
    assert.equal((await srv.api('/api/runs/' + run.id)).status, 'failed');

    // A press holds the list's redraw back until its release, and the click still counts: a
    // button replaced between press and release would get no click.
    const n = await page.$$eval('.tbl tbody tr', r => r.length);
    const btn = await page.$('.tbl tbody tr:first-child [data-act="openRun"]');
    const b = await btn.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    const more = await srv.api('/api/runs', { body: { scriptId: 'lv-pwd', target: 'local' } });
    // The page has loaded the list with the new run and its end, and drawn nothing yet.
    await page.waitForFunction(id => runs.some(r => r.id === id && r.status === 'failed'), more.id, WAIT);
    assert.equal(await btn.evaluate(x => x.isConnected), true);
    assert.equal(await page.$$eval('.tbl tbody tr', r => r.length), n);
    await page.mouse.up();
    await page.waitForSelector('#run-pill .pill.failed', WAIT);
    assert.equal(await page.textContent('#run-out'), await srv.api(`/api/runs/${run.id}/log`), 'the pressed row\'s run opened');
    await page.click('.modal .x');
    await page.waitForFunction(k => document.querySelectorAll('.tbl tbody tr').length === k + 1, n, WAIT);

    // The dashboard's count of finished runs follows as well.
    await gotoView(page, 'dash');
    const fig = '.fig:nth-child(3) .fig-v';
    await page.waitForSelector(fig);
    const count = Number(await page.textContent(fig));
    await srv.api('/api/runs', { body: { scriptId: 'lv-pwd', target: 'local' } });
    await page.waitForFunction(([sel, n]) => document.querySelector(sel).textContent === String(n), [fig, count + 1], WAIT);
    assert.deepEqual(page.errors, []);
  });
});
