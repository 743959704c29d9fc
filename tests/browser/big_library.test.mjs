// A library of 5,000 scripts in the page: the grid draws its cards in steps as the view
// scrolls, and neither that nor a search may lose, repeat or reorder a script; a script far
// down the list can be found, scrolled to and opened.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot } from './harness.mjs';
import { libraryScript } from './library_data.mjs';

const N = 5000;
const all = Array.from({ length: N }, (_, i) => libraryScript(i));
// The scripts the page should list for a search, in catalog order.
const matching = (q, os = '') => all.filter(s => (!os || s.os === os) &&
  (s.name + s.desc + s.file).toLowerCase().includes(q.toLowerCase())).map(s => s.id);

describe('library of 5,000 scripts', () => {
  let srv, br, page;
  before(async () => {
    srv = await startServer({ scripts: N });
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
  });

  const shownIds = () => page.$$eval('#libGrid .card', cs => cs.map(c => c.dataset.sid));
  const countText = () => page.textContent('#libCount');
  // Scrolls to the end of the page until the grid holds `total` cards; each scroll must add
  // cards (the wait fails the test otherwise), so the loop ends after at most total steps.
  async function scrollToEnd(total) {
    for (let step = 0; step <= total; step++) {
      const n = await page.$$eval('#libGrid .card', cs => cs.length);
      if (n >= total) return;
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await page.waitForFunction(prev => document.querySelectorAll('#libGrid .card').length > prev, n);
    }
  }

  test('scrolling draws every script once, in catalog order', async () => {
    assert.equal((await srv.api('/api/scripts')).length, N);
    await gotoView(page, 'scripts');
    assert.equal(await countText(), `共 ${N} 个脚本`);
    const first = await shownIds();
    assert.ok(first.length > 0 && first.length < N, `first drawing holds ${first.length} cards`);
    assert.deepEqual(first, all.slice(0, first.length).map(s => s.id));
    await scrollToEnd(N);
    assert.deepEqual(await shownIds(), all.map(s => s.id));
    await screenshot(page, 'library-5000-end');
    assert.deepEqual(page.errors, []);
  });

  test('each keystroke of a search narrows the grid at once and keeps the focus', async () => {
    await page.goto(srv.base + '/');
    await gotoView(page, 'scripts');
    await page.click('#scriptQ');
    let typed = '';
    for (const ch of 'check_0499') {
      await page.keyboard.type(ch);
      typed += ch;
      const want = matching(typed);
      assert.equal(await countText(), `共 ${want.length} 个脚本`, typed);
      const ids = await shownIds();
      assert.deepEqual(ids, want.slice(0, ids.length), typed);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'scriptQ');
    }
    assert.deepEqual(await shownIds(), matching('check_0499'));
    // Taking the text back brings the whole library back, from its start.
    await page.fill('#scriptQ', '');
    assert.equal(await countText(), `共 ${N} 个脚本`);
    assert.deepEqual(await shownIds(), all.slice(0, (await shownIds()).length).map(s => s.id));
    await page.fill('#scriptQ', 'no such script anywhere');
    assert.equal(await countText(), '共 0 个脚本');
    assert.equal(await page.textContent('#libGrid'), '没有匹配的脚本');
    assert.deepEqual(page.errors, []);
  });

  test('a script far down a filtered list is scrolled to and opened', async () => {
    await page.goto(srv.base + '/');
    await gotoView(page, 'scripts');
    await page.click('#main .seg [data-k="os"][data-v="windows"]');
    await page.fill('#scriptQ', '慢查询');
    const want = matching('慢查询', 'windows');
    assert.ok(want.length > 200, `${want.length} matches`);
    assert.equal(await countText(), `共 ${want.length} 个脚本`);
    assert.ok((await shownIds()).length < want.length, 'the grid starts with the first cards only');
    await scrollToEnd(want.length);
    assert.deepEqual(await shownIds(), want);
    const last = all.find(s => s.id === want[want.length - 1]);
    const card = page.locator(`#libGrid .card[data-sid="${last.id}"]`);
    await card.scrollIntoViewIfNeeded();
    await card.locator('[data-act="openDetail"]').click();
    await page.waitForSelector('.modal-t');
    assert.equal(await page.textContent('.modal-t'), last.name);
    await page.click('.modal [data-tab="src"]');
    assert.equal(await page.textContent('.modal .srcbox'), `Write-Output "${last.name}"\n`);
    await page.click('.modal .x');
    // The run window of the same card names the same script.
    await card.locator('[data-act="openExec"]').click();
    await page.waitForSelector('.modal-t');
    assert.equal(await page.textContent('.modal-t'), '执行：' + last.name);
    await page.click('.modal .x');
    assert.deepEqual(page.errors, []);
  });
});
