// Documents view against the real executable: a hostile document renders as text and runs
// nothing, links follow the renderer's rule, and adding, importing, exporting and deleting work.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync, rmSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm } from './harness.mjs';

const HOSTILE = [
  '# Hostile <img src=x onerror="window.__pwn=1">',
  '',
  '<script>window.__pwn=2</script>',
  '[bad](javascript:window.__pwn=3) and [guide](guide.md) and [web](https://docs.test/x)',
  '| a | b |',
  '|---|---|',
  '| <svg onload="window.__pwn=4"> | [x](x" onmouseover="window.__pwn=5) |',
  '```',
  '</code></pre><img src=x onerror="window.__pwn=6">',
  '```',
  '',
].join('\r\n');

describe('documents', () => {
  let srv, br, page, tmp;
  before(async () => {
    srv = await startServer();
    tmp = mkdtempSync(path.join(os.tmpdir(), 'tess-web-docs-'));
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  test('the first document opens with its meta row and rendered content', async () => {
    const docs = await srv.api('/api/docs');
    await gotoView(page, 'docs');
    await page.waitForSelector('.doc-pane .md');
    assert.equal(await page.textContent('.docs-head .count'), `${docs.length} 篇`);
    const first = await srv.api('/api/docs/' + encodeURIComponent(docs[0].id));
    assert.equal(await page.getAttribute('.doc-item.on', 'data-id'), docs[0].id);
    assert.equal(await page.textContent('.doc-meta .badge'), first.doc.file);
    assert.ok((await page.textContent('.doc-meta')).includes(`Markdown · ${first.content.split('\n').length} 行`));
    assert.equal(await page.$$eval('.doc-meta [data-act="delDoc"]', b => b.length), 0, 'built-in documents offer no deletion');
    assert.deepEqual(page.errors, []);
  });

  test('a hostile document shows as text and runs nothing', async () => {
    const d = await srv.api('/api/docs', { body: { doc: { title: 'hostile' }, content: HOSTILE } });
    await page.reload();
    await page.waitForSelector('#nav button');
    await gotoView(page, 'docs');
    await page.click(`.doc-item[data-id="${d.id}"]`);
    await page.waitForFunction(() => document.querySelector('.doc-pane h1') && document.querySelector('.doc-pane h1')?.textContent?.startsWith('Hostile'));
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwn), undefined);
    assert.equal(await page.$$eval('.md img, .md script, .md svg, .md [onmouseover], .md [onerror]', e => e.length), 0);
    assert.equal(await page.textContent('.md h1'), 'Hostile <img src=x onerror="window.__pwn=1">');
    const links = await page.$$eval('.md a', as => as.map(a => [a.textContent, a.getAttribute('href'), a.target]));
    assert.deepEqual(links, [['guide', 'guide.md', '_blank'], ['web', 'https://docs.test/x', '_blank'], ['x', 'x" onmouseover="window.__pwn=5', '_blank']]);
    assert.ok((await page.textContent('.md')).includes('[bad](javascript:window.__pwn=3) and guide and web'));
    assert.equal(await page.textContent('.md pre code'), '</code></pre><img src=x onerror="window.__pwn=6">');
    assert.ok((await page.textContent('.doc-meta')).includes(`Markdown · ${HOSTILE.split('\n').length} 行`));
    await page.hover('.md td');
    assert.equal(await page.evaluate(() => window.__pwn), undefined);
    await screenshot(page, 'doc-hostile-1440');
    assert.deepEqual(page.errors, []);
  });

  test('new document, import, export and delete', async () => {
    await page.click('[data-act="newDoc"]');
    await page.waitForSelector('#de-title');
    await page.click('[data-act="saveDoc"]');
    await page.waitForSelector('#toast:text("请填写文档标题")');
    await page.fill('#de-title', '  网页手册  ');
    await page.fill('#de-content', '# 手册\n\n1. 第一步\n- 第二步\n');
    await page.click('[data-act="saveDoc"]');
    await page.waitForSelector('#toast:text("已保存")');
    await page.waitForFunction(() => document.querySelector('.doc-item.on .doc-t')?.textContent === '网页手册');
    await page.waitForSelector('.md ol li:nth-child(2)');
    assert.deepEqual(await page.$$eval('.md ol li', l => l.map(x => x.textContent)), ['第一步', '第二步']);
    const made = (await srv.api('/api/docs')).find(d => d.title === '网页手册');
    assert.ok(made && made.custom);
    // Export downloads the Markdown text.
    const dl = page.waitForEvent('download');
    await page.click('.doc-meta [data-act="exportDoc"]');
    const file = await (await dl).path();
    assert.equal(readFileSync(file, 'utf8'), '# 手册\n\n1. 第一步\n- 第二步\n');
    // Import through the hidden file chooser.
    const src = path.join(tmp, 'imported-guide.md');
    writeFileSync(src, '# 导入的指南\n\n正文\n');
    await page.setInputFiles('#docFile', src);
    await page.waitForSelector('#toast.ok:text("已导入：")');
    await page.waitForFunction(() => document.querySelector('.md h1') && document.querySelector('.md h1')?.textContent === '导入的指南');
    assert.equal(await page.$eval('#docFile', i => i.value), '');
    // Custom documents can be deleted from the reading pane.
    await page.click(`.doc-item[data-id="${made.id}"]`);
    await page.waitForSelector('.doc-meta [data-act="delDoc"]');
    await page.click('.doc-meta [data-act="delDoc"]');
    assert.equal(await page.textContent('.confirm-m'), '确认删除该自定义文档？删除后不可恢复。');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已删除")');
    assert.equal((await srv.api('/api/docs')).some(d => d.id === made.id), false);
    assert.deepEqual(page.errors, []);
  });

  test('a change to another list redraws nothing under the document being read', async () => {
    const docs = await srv.api('/api/docs');
    assert.ok(docs.length >= 2);
    await page.goto(srv.base + '/');
    await page.waitForSelector('#nav button');
    await gotoView(page, 'docs');
    await page.click(`.doc-item[data-id="${docs[1].id}"]`);
    await page.waitForSelector(`.doc-item.on[data-id="${docs[1].id}"]`);
    await page.waitForSelector('.doc-pane .md');
    // A host saved elsewhere reaches the page through the record stream (the header's host
    // count follows it); the view keeps the second document open and marked.
    const before = await page.textContent('#metaInfo');
    await srv.api('/api/hosts', { body: { name: 'live-doc-host', addr: '127.0.0.1', port: 22, os: 'linux', user: 'u' } });
    await page.waitForFunction(b => (document.querySelector('#metaInfo')?.textContent ?? b) !== b, before);
    // A catalog change does redraw the list, and still keeps the document being read.
    await srv.api('/api/docs', { body: { doc: { title: '另一篇' }, content: '# 另一篇\n' } });
    await page.waitForFunction(n => document.querySelectorAll('.doc-item').length === n, docs.length + 1);
    assert.equal(await page.getAttribute('.doc-item.on', 'data-id'), docs[1].id);
    const host = (await srv.api('/api/hosts')).find(h => h.name === 'live-doc-host');
    await srv.api('/api/hosts/' + host.id, { method: 'DELETE' });
    assert.deepEqual(page.errors, []);
  });

  test('a related-document link in script details opens that document', async () => {
    const scripts = await srv.api('/api/scripts');
    const docs = await srv.api('/api/docs');
    const s = scripts.find(x => (x.docs || []).some(id => docs.some(d => d.id === id)));
    assert.ok(s, 'the built-in library links a script to a document');
    const target = docs.find(d => s.docs.includes(d.id));
    await page.goto(srv.base + '/');
    await page.waitForSelector('#nav button');
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', s.file);
    await page.click('.card [data-act="openDetail"]');
    await page.click(`.doc-links [data-id="${target.id}"]`);
    await page.waitForFunction(id => document.body.dataset.view === 'docs' && document.querySelector('.doc-item.on') &&
      document.querySelector('.doc-item.on').dataset.id === id, target.id);
    assert.equal(await page.$$eval('.modal-bd', m => m.length), 0);
    await page.waitForSelector('.md');
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', '');
    assert.deepEqual(page.errors, []);
  });
});
