// The output viewer against the real executable: a flood of 100,000 lines leaves the page
// answering (cancel asks, the end is shown), the document keeps only the newest lines, the
// replay of a finished run that hit the replay cap says so, and the find box, copy, full-log
// download, wrap and follow switches work on it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm } from './harness.mjs';

// 100,000 numbered lines in bursts, a marker once they are out, then a tick every 200 ms until
// cancelled. (A follower that falls behind the flood may miss lines; the marker comes after a
// pause, so it always arrives.)
const FLOOD = 'i=0\nwhile [ $i -lt 100000 ]; do seq -f "line %.0f" $((i+1)) $((i+5000)); i=$((i+5000)); sleep 0.05; done\n' +
  'sleep 0.5; echo flood-done\nwhile :; do echo tick; sleep 0.2; done\n';

describe('output viewer', () => {
  let srv, br, page, runId;
  before(async () => {
    srv = await startServer();
    await srv.api('/api/scripts', { body: { script: { name: 'ov-flood', file: 'ov_flood.sh', os: 'linux' }, content: FLOOD } });
    br = await openBrowser();
    await br.ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
  });

  const boxText = () => page.$eval('#run-out', b => b.textContent);

  test('a run of 100,000 lines: cancel answers during the flood, the end is shown, the document stays small', async () => {
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'ov_flood');
    await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
    await page.click('.card [data-act="openExec"]');
    await page.click('[data-act="startExec"]');
    await page.waitForFunction(() => /line \d{4,}/.test((document.querySelector('#run-out') || { textContent: '' }).textContent));
    // During the flood the cancel button answers: its confirmation opens while the run goes on.
    await page.click('#run-cancel');
    await page.waitForSelector('.confirm-bd');
    assert.equal(await page.textContent('#run-pill'), '运行中');
    await answerConfirm(page, false);
    // The page keeps up: the line after the flood is drawn while the run still ticks.
    await page.waitForFunction(() => document.querySelector('#run-out')?.textContent?.includes('flood-done\n'), null, { timeout: 60000 });
    assert.equal(await page.textContent('#run-pill'), '运行中');
    const drawn = await page.$eval('#run-out', b => b.textContent.split('\n').length - 1);
    assert.ok(drawn >= 3000 && drawn <= 3500, `the document holds ${drawn} lines`);
    assert.match(await page.textContent('.run-ov .ov-note'), /^只显示最近 \d+ 行（本页已收到 \d+ 行）。 查看完整日志$/);
    const atBottom = await page.$eval('#run-out', b => b.scrollHeight - b.scrollTop - b.clientHeight <= 30);
    assert.equal(atBottom, true, 'the box follows the bottom');
    await page.click('#run-cancel');
    await answerConfirm(page, true);
    await page.waitForSelector('#run-pill .pill.canceled', { timeout: 20000 });
    assert.match(await boxText(), /\ntick\n\[已取消\]\n\[结束\] 退出码=-1 状态=canceled [^\n]*\n$/);
    const drawnAtEnd = await page.$eval('#run-out', b => b.textContent.split('\n').length - 1);
    assert.ok(drawnAtEnd >= 3000, `the end keeps the newest lines drawn (${drawnAtEnd})`);
    await screenshot(page, 'output-flood-1440');
    runId = (await srv.api('/api/runs'))[0].id;
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });

  test('the replay of the finished run: cap note, find over the full log, copy, download, wrap and follow', async () => {
    await gotoView(page, 'runs');
    await page.click(`[data-act="openRun"][data-id="${runId}"]`);
    await page.waitForSelector('#run-pill .pill.canceled');
    // A finished run is read from its full log; the document holds its newest lines and the
    // note links the full log.
    await page.waitForFunction(() => /查看完整日志/.test(document.querySelector('.run-ov .ov-note')?.textContent));
    const log = await srv.api(`/api/runs/${runId}/log`);
    const logLines = log.split('\n').length - 1;
    assert.equal(await page.textContent('.run-ov .ov-note'), `只显示最近 3000 行（本页已收到 ${logLines} 行）。 查看完整日志`);
    assert.equal(await page.getAttribute('.run-ov .ov-note a', 'href'), `/api/runs/${runId}/log`);
    assert.ok(log.endsWith((await boxText()).split('\n').slice(-3).join('\n')), 'the box ends as the log does');
    assert.equal(await page.$eval('#run-cancel', b => b.disabled), true);

    // Find: case-insensitive by default, over everything the page holds (not only the drawn lines).
    await page.fill('.run-ov .ov-q', 'LINE 7777');
    await page.waitForFunction(() => document.querySelector('.run-ov .ov-n')?.textContent === '1/11');
    assert.equal(await page.textContent('#run-out mark.cur'), 'line 7777');
    assert.equal(await page.$$eval('#run-out mark', m => m.length) >= 1, true);
    await page.press('.run-ov .ov-q', 'Enter');
    assert.equal(await page.textContent('.run-ov .ov-n'), '2/11');
    assert.equal(await page.textContent('#run-out mark.cur'), 'line 7777', 'line 77770 starts with it');
    const cur = await page.$eval('#run-out mark.cur', m => m.textContent + (m.nextSibling ? m.nextSibling.textContent.split('\n')[0] : ''));
    assert.equal(cur, 'line 77770');
    await page.click('.run-ov [data-act="ovPrev"]');
    await page.click('.run-ov [data-act="ovPrev"]');
    assert.equal(await page.textContent('.run-ov .ov-n'), '11/11', 'previous wraps to the last match');
    // The current match is scrolled into the box's view.
    const seen = await page.$eval('#run-out', b => {
      const m = b.querySelector('mark.cur').getBoundingClientRect(), r = b.getBoundingClientRect();
      return m.top >= r.top && m.bottom <= r.bottom;
    });
    assert.equal(seen, true);
    await page.check('.run-ov .ov-case');
    await page.waitForFunction(() => document.querySelector('.run-ov .ov-n')?.textContent === '无匹配');
    assert.equal(await page.$$eval('#run-out mark', m => m.length), 0);
    await page.uncheck('.run-ov .ov-case');
    await page.waitForFunction(() => document.querySelector('.run-ov .ov-n')?.textContent === '1/11');
    await screenshot(page, 'output-find-1440');
    await page.fill('.run-ov .ov-q', '');
    await page.waitForFunction(() => document.querySelector('.run-ov .ov-n')?.textContent === '');

    // Wrap and follow switches.
    await page.uncheck('.run-ov .ov-wrap');
    assert.equal(await page.$eval('#run-out', b => getComputedStyle(b).whiteSpace), 'pre');
    await page.check('.run-ov .ov-wrap');
    assert.equal(await page.$eval('#run-out', b => getComputedStyle(b).whiteSpace), 'pre-wrap');
    await page.check('.run-ov .ov-follow');
    await page.waitForFunction(() => { const b = document.querySelector('#run-out'); return b.scrollHeight - b.scrollTop - b.clientHeight <= 30; });

    // Copy puts what the page holds on the clipboard; the download is the whole log.
    await page.click('.run-ov [data-act="ovCopy"]');
    await page.waitForSelector('#toast.ok');
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(clip.slice(0, 200), /^([^\n]*\n)?line 1\nline 2\n/);
    assert.ok(clip.includes('line 99999\nline 100000\nflood-done\ntick'), 'after a search the page holds the full log');
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click('.run-ov a[download]')]);
    assert.equal(dl.suggestedFilename(), `run-${runId}.log`);
    const got = await new Promise((resolve, reject) => {
      dl.createReadStream().then(s => { const parts = []; s.on('data', d => parts.push(d)); s.on('end', () => resolve(Buffer.concat(parts).toString())); s.on('error', reject); }, reject);
    });
    assert.equal(got, log);
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });

  test('a stream that breaks off: the window offers to follow again; a run that ended meanwhile shows its whole log', async () => {
    const gate = path.join(srv.dataDir, 'ov-gate');
    await srv.api('/api/scripts', {
      body: {
        script: { id: 'ov-wait', name: 'ov-wait', file: 'linux/ov_wait.sh', os: 'linux' },
        content: `echo before-gate\nwhile [ ! -f '${gate}' ]; do sleep 0.05; done\necho after-gate\n`,
      },
    });
    // Waits for a run's end through its own stream, which closes after the end event.
    const ended = async id => (await fetch(`${srv.base}/api/runs/${id}/stream`)).text();
    const stream = '**/api/runs/*/stream';

    // The stream breaks off while the run goes on: the window says so and keeps cancel.
    const run = await srv.api('/api/runs', { body: { scriptId: 'ov-wait', target: 'local' } });
    await page.route(stream, r => r.abort());
    await page.evaluate(id => openRun(id), run.id);
    await page.waitForSelector('#run-pill .pill.offline');
    assert.equal(await page.textContent('#run-pill .pill'), '输出中断');
    assert.equal(await page.$eval('#run-cancel', b => b.disabled), false);
    // Following again starts the output afresh and goes on to the end.
    await page.unroute(stream);
    await page.click('#run-pill [data-act="runFollow"]');
    await page.waitForFunction(() => document.querySelector('#run-out').textContent.includes('before-gate'));
    assert.equal(await page.textContent('#run-pill'), '运行中');
    writeFileSync(gate, '');
    await page.waitForSelector('#run-pill .pill.success');
    assert.equal(await boxText(), await srv.api(`/api/runs/${run.id}/log`), 'each line once, as in the log');
    await page.click('.modal .x');

    // The stream breaks off once the run has ended: the window shows the end and the whole log.
    rmSync(gate);
    const run2 = await srv.api('/api/runs', { body: { scriptId: 'ov-wait', target: 'local' } });
    await page.route(stream, async r => {
      writeFileSync(gate, '');
      await ended(run2.id);
      await r.abort();
    });
    await page.evaluate(id => openRun(id), run2.id);
    await page.waitForSelector('#run-pill .pill.success');
    assert.equal(await boxText(), await srv.api(`/api/runs/${run2.id}/log`));
    assert.equal(await page.$eval('#run-cancel', b => b.disabled), true);
    await page.unroute(stream);
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });

  test('a run many follow: the window gets its output gzip-compressed and shows it line by line', async () => {
    const gate = path.join(srv.dataDir, 'ov-gate-many');
    await srv.api('/api/scripts', {
      body: {
        script: { id: 'ov-many', name: 'ov-many', file: 'linux/ov_many.sh', os: 'linux' },
        content: `seq -f "early %.0f" 1 1000\necho before-gate\nwhile [ ! -f '${gate}' ]; do sleep 0.05; done\necho after-gate\n`,
      },
    });
    const run = await srv.api('/api/runs', { body: { scriptId: 'ov-many', target: 'local' } });
    // Eight other followers, each reading until the run reaches the gate.
    const others = [];
    const decoder = new TextDecoder();
    for (let i = 0; i < 8; i++) {
      const res = await fetch(`${srv.base}/api/runs/${run.id}/stream`);
      const reader = res.body.getReader();
      let seen = '';
      while (!seen.includes('before-gate')) {
        const { value, done } = await reader.read();
        assert.equal(done, false);
        seen += decoder.decode(value, { stream: true });
      }
      others.push(reader);
    }
    const answered = page.waitForResponse(r => r.url().endsWith(`/api/runs/${run.id}/stream`));
    await page.evaluate(id => openRun(id), run.id);
    assert.equal((await answered).headers()['content-encoding'], 'gzip');
    // The lines so far show while the run still waits: the stream is read as it comes.
    await page.waitForFunction(() => document.querySelector('#run-out').textContent.includes('before-gate'));
    assert.equal(await page.textContent('#run-pill'), '运行中');
    writeFileSync(gate, '');
    await page.waitForSelector('#run-pill .pill.success');
    assert.equal(await boxText(), await srv.api(`/api/runs/${run.id}/log`));
    for (const r of others) await r.cancel();
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });
});
