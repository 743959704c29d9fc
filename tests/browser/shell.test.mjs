// The page frame against the real executable on a fresh data directory: header, navigation
// and theme colours, every view drawn without script errors, the dashboard of a workspace
// without runs, the library filters, escaping of hostile names, and window behaviour.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm } from './harness.mjs';

const VIEWS = [
  ['dash', '总览', '#5b8cff', '近 7 天执行趋势'],
  ['scripts', '脚本库', '#5b8cff', '个脚本'],
  ['hosts', '主机管理', '#3ecf8e', 'Linux 主机'],
  ['services', '服务管理', '#45d6b5', '个服务'],
  ['sched', '定时任务', '#39c6d6', '暂无定时任务'],
  ['runs', '执行历史', '#f5b83d', '暂无执行记录'],
  ['docs', '知识文档', '#b48cff', 'Markdown'],
  ['ws', '工作区', '#ff9d7c', '工作区概览'],
];

describe('page shell', () => {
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

  test('header, navigation, theme colours and every view at two widths', async () => {
    assert.equal(await page.title(), 'Tessaline 青梭');
    const scripts = await srv.api('/api/scripts');
    const meta = await srv.api('/api/meta');
    const info = await page.textContent('#metaInfo');
    assert.match(info, new RegExp(`^v${meta.version.replace(/\./g, '\\.')} · 本机 \\S+ · ${scripts.length} 个脚本 · 0 台主机$`));
    const labels = await page.$$eval('#nav button', bs => bs.map(b => b.textContent));
    assert.deepEqual(labels, VIEWS.map(v => v[1]));
    for (const width of [1440, 800]) {
      await page.setViewportSize({ width, height: 900 });
      for (const [key, , colour, marker] of VIEWS) {
        await gotoView(page, key);
        await page.waitForFunction(m => document.querySelector('#main')?.textContent?.includes(m), marker);
        const on = await page.$$eval('#nav button.on', bs => bs.map(b => b.dataset.view));
        assert.deepEqual(on, [key]);
        const theme = await page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--theme').trim());
        assert.equal(theme, colour, key);
        if (key === 'docs') await page.waitForSelector('#doc-pane .md');
        await page.waitForTimeout(500); // let the rise-in animations settle for the picture
        // Nothing may push the page wider than the window (wide content scrolls in its own box).
        const [scrollW, winW] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        assert.ok(scrollW <= winW, `${key} at ${width}: page ${scrollW} px wide`);
        await screenshot(page, `${key}-${width}`);
      }
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    const tagline = await page.isVisible('.tagline');
    assert.equal(tagline, true);
    assert.deepEqual(page.errors, []);
  });

  test('dashboard of a workspace without runs or schedules', async () => {
    await gotoView(page, 'dash');
    const figs = await page.$$eval('.fig', fs => fs.map(f => [f.querySelector('.fig-v').textContent, f.querySelector('.fig-t').textContent, f.querySelector('.fig-s').textContent]));
    const scripts = await srv.api('/api/scripts');
    const docs = await srv.api('/api/docs');
    const custom = scripts.filter(s => s.custom).length;
    assert.deepEqual(figs, [
      [String(scripts.length), '脚本总数', `${custom} 个自定义 · ${docs.length} 篇文档`],
      ['0/0', '主机在线', '尚未添加主机'],
      ['0', '近 7 天执行', '成功 0 · 失败 0'],
      ['—', '执行成功率', '统计 0 次已完成执行'],
    ]);
    // Seven flat stubs, the scale 0..1 and today's label.
    const stubs = await page.$$eval('svg.bars rect', rs => rs.map(r => r.getAttribute('height')));
    assert.deepEqual(stubs, Array(7).fill('2'));
    const axis = await page.$$eval('svg.bars text', ts => ts.map(t => t.textContent));
    assert.deepEqual(axis.slice(0, 2), ['0', '1']);
    assert.equal(axis.at(-1), '今天');
    // Ring legend: apps by count, largest first, ties in library order.
    const counts = [];
    for (const s of scripts) {
      const e = counts.find(c => c.app === s.app);
      if (e) e.n++; else counts.push({ app: s.app, n: 1 });
    }
    counts.sort((a, b) => b.n - a.n);
    const legend = await page.$$eval('.lg-row .lg-val', vs => vs.map(v => v.textContent));
    assert.deepEqual(legend, counts.map(c => `${c.n} · ${Math.round(c.n / scripts.length * 100)}%`));
    assert.equal(await page.textContent('.ring-n'), String(scripts.length));
    assert.equal(await page.textContent('.recent, .dash-row.r2 .empty'), '暂无执行记录，去脚本库执行一个脚本吧');
    assert.equal(await page.textContent('.next-line'), '暂无启用的定时任务 · 启用 0/0 个');
  });

  test('library filters, search focus and the count', async () => {
    await gotoView(page, 'scripts');
    const scripts = await srv.api('/api/scripts');
    const count = () => page.textContent('.toolbar .count');
    assert.equal(await count(), `共 ${scripts.length} 个脚本`);
    await page.click('.seg button[data-k="os"][data-v="windows"]');
    const win = scripts.filter(s => s.os === 'windows');
    assert.equal(await count(), `共 ${win.length} 个脚本`);
    assert.equal(await page.$$eval('.card', cs => cs.length), win.length);
    await page.selectOption('select[data-k="risk"]', 'readonly');
    assert.equal(await count(), `共 ${win.filter(s => s.risk === 'readonly').length} 个脚本`);
    await page.click('.seg button[data-k="os"][data-v=""]');
    await page.selectOption('select[data-k="risk"]', '');
    // Typing re-draws the grid but leaves focus and caret in the search box.
    await page.click('#scriptQ');
    await page.keyboard.type('re');
    const st = await page.evaluate(() => ({ id: document.activeElement.id, pos: document.activeElement.selectionStart, v: document.activeElement.value }));
    assert.deepEqual(st, { id: 'scriptQ', pos: 2, v: 're' });
    const want = scripts.filter(s => (s.name + s.desc + s.file).toLowerCase().includes('re')).length;
    assert.equal(await count(), `共 ${want} 个脚本`);
    await page.keyboard.press('Home');
    await page.keyboard.type('x');
    const st2 = await page.evaluate(() => ({ pos: document.activeElement.selectionStart, v: document.activeElement.value }));
    assert.deepEqual(st2, { pos: 1, v: 'xre' });
    await page.fill('#scriptQ', 'no-such-script-anywhere');
    await page.waitForSelector('text=没有匹配的脚本');
    await page.fill('#scriptQ', '');
    await page.waitForSelector('.card');
    assert.deepEqual(page.errors, []);
  });

  test('hostile names show literally and run nothing', async () => {
    const name = `<img src=x onerror="window.__pwn=1">"'&amp;`;
    await srv.api('/api/scripts', { body: { script: { name, file: 'pwn_test.sh', os: 'linux', desc: '<script>window.__pwn=2</script>' }, content: 'echo hi\n' } });
    await page.reload();
    await page.waitForSelector('#nav button');
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'pwn_test');
    await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
    assert.equal(await page.textContent('.card h3'), name);
    assert.equal(await page.textContent('.card .desc'), '<script>window.__pwn=2</script>');
    assert.equal(await page.$$eval('.card img, .card script', e => e.length), 0);
    await page.click('.card [data-act="openDetail"]');
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-t'), name);
    assert.equal(await page.evaluate(() => window.__pwn), undefined);
    await page.click('.modal .x');
    await page.fill('#scriptQ', '');
    assert.deepEqual(page.errors, []);
  });

  test('windows: one at a time, confirmation above, Escape, backdrop and locked editors', async () => {
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'pwn_test');
    await page.click('.card [data-act="openDetail"]');
    await page.waitForSelector('.modal [data-act="delScript"]');
    // A second window replaces the first.
    await page.click('.modal [data-act="openExec"]');
    await page.waitForFunction(() => document.querySelectorAll('.modal-bd').length === 1 && document.querySelector('.modal-t')?.textContent?.startsWith('执行：'));
    await page.click('.modal .x');
    await page.click('.card [data-act="openDetail"]');
    await page.click('.modal [data-act="delScript"]');
    await page.waitForSelector('.confirm-bd');
    assert.equal(await page.textContent('.confirm-m'), '确认删除该自定义脚本？删除后不可恢复。');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '取消', 'a destructive confirmation starts on 取消');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.confirm-bd', { state: 'detached' });
    assert.equal(await page.$$eval('.modal-bd', m => m.length), 1, 'Escape closes only the confirmation');
    // Declining keeps the script; a backdrop click closes an ordinary window.
    await page.click('.modal [data-act="delScript"]');
    await answerConfirm(page, false);
    await page.mouse.click(5, 450);
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    // The host editor's backdrop is locked; its × closes it.
    await gotoView(page, 'dash');
    await page.click('[data-act="newHost"]');
    await page.waitForSelector('.modal');
    await page.mouse.click(5, 450);
    await page.waitForTimeout(200);
    assert.equal(await page.$$eval('.modal-bd', m => m.length), 1);
    await page.click('.modal .x');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    // Accepting the deletion removes the script and says so.
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'pwn_test');
    await page.click('.card [data-act="openDetail"]');
    await page.click('.modal [data-act="delScript"]');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已删除")');
    await page.waitForSelector('text=没有匹配的脚本');
    assert.equal((await srv.api('/api/scripts')).some(s => s.file === 'pwn_test.sh'), false);
    assert.deepEqual(page.errors, []);
  });
});
