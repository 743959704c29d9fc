// Hosts, services and the terminal window against the real executable. Every address is a
// closed port on 127.0.0.1, so probes and connections fail fast and stay on this machine.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot, answerConfirm, closedPort } from './harness.mjs';

describe('hosts and services', () => {
  let srv, br, page, closed;
  before(async () => {
    srv = await startServer();
    closed = await closedPort();
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
  });
  const val = sel => page.$eval(sel, e => e.value);

  test('host editor keeps system, channel, user and port consistent', async () => {
    await gotoView(page, 'hosts');
    assert.ok((await page.textContent('#main')).includes('暂无 Linux 主机'));
    await page.click('.sec-h [data-act="newHost"]');
    await page.waitForSelector('#he-os');
    assert.equal(await page.textContent('.modal-t'), '添加主机');
    assert.deepEqual([await val('#he-user'), await val('#he-port'), await val('#he-ch')], ['root', '22', 'ssh']);
    assert.equal(await page.isVisible('#he-ch'), false);
    assert.equal(await page.textContent('#he-hint'), 'Linux 固定 SSH 通道（OpenSSH Server），默认端口 22。');
    await page.selectOption('#he-os', 'windows');
    assert.deepEqual([await val('#he-user'), await val('#he-port'), await val('#he-ch'), await val('#he-https')], ['Administrator', '5985', 'winrm', '0']);
    assert.equal(await page.isVisible('#he-https'), true);
    await page.selectOption('#he-https', '1');
    assert.equal(await val('#he-port'), '5986');
    await page.selectOption('#he-ch', 'ssh');
    assert.equal(await val('#he-port'), '22');
    assert.equal(await page.isVisible('#he-https'), false);
    assert.equal(await page.textContent('#he-hint'), 'Windows SSH 通道需目标机安装 OpenSSH Server，默认端口 22。');
    await page.fill('#he-port', '2222');
    await page.selectOption('#he-ch', 'winrm');
    await page.selectOption('#he-os', 'linux');
    assert.deepEqual([await val('#he-user'), await val('#he-port')], ['root', '2222']);
    // The eye shows and hides the password.
    await page.fill('#he-pass', 'secret');
    await page.click('.pw .eye');
    assert.equal(await page.getAttribute('#he-pass', 'type'), 'text');
    assert.equal(await page.getAttribute('.pw .eye', 'title'), '隐藏密码');
    await page.click('.pw .eye');
    assert.equal(await page.getAttribute('#he-pass', 'type'), 'password');
    // Testing needs address and user.
    await page.click('[data-act="heTest"]');
    await page.waitForSelector('#toast:text("请先填写地址与用户名")');
    await screenshot(page, 'host-editor-1440');
    await page.click('.modal .x');
  });

  test('saving, probing, testing and deleting a host', async () => {
    await gotoView(page, 'hosts');
    await page.click('.sec-h [data-act="newHost"]');
    await page.fill('#he-name', 'lab <one>');
    await page.fill('#he-addr', ' 127.0.0.1 ');
    await page.fill('#he-port', String(closed));
    await page.fill('#he-pass', 'pw1');
    await page.click('[data-act="heTest"]');
    await page.waitForSelector('#toast.bad:text("连接失败：")');
    await page.click('[data-act="heSave"]');
    await page.waitForSelector('#toast:text("已保存，后台测试连接并探测系统")');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    // The list refreshes by itself until the background probe has recorded its verdict.
    await page.waitForFunction(() => document.querySelector('#main .tbl tbody tr .pill.offline'), null, { timeout: 20000 });
    const row = await page.$$eval('#main .tbl tbody tr td', t => t.map(x => x.textContent));
    assert.equal(row[0], 'lab <one> root · SSH · 密码');
    assert.equal(row[1], `127.0.0.1:${closed}`);
    assert.equal(row[3], '离线');
    const stored = (await srv.api('/api/hosts'))[0];
    assert.equal(stored.password, '******');
    // Editing shows an empty password box; testing without typing one uses the stored one.
    await page.click('[data-act="editHost"]');
    assert.equal(await page.textContent('.modal-t'), '编辑主机 · lab <one>');
    assert.equal(await val('#he-pass'), '');
    assert.ok((await page.textContent('.modal-b')).includes('密码（留空保持不变）'));
    const req = page.waitForRequest(r => r.url().endsWith('/api/hosts/test'));
    await page.click('[data-act="heTest"]');
    const body = (await req).postDataJSON();
    assert.deepEqual([body.id, body.password, body.transport, body.https, body.port], [stored.id, '', 'ssh', false, closed]);
    await page.waitForSelector('#toast.bad');
    await page.click('.modal .x');
    await page.click('[data-act="testHost"]');
    await page.waitForSelector('#toast.bad:text("连接失败：")');
    await page.waitForFunction(() => document.querySelector('[data-act="testHost"]')?.textContent === '测试连接');
    await page.click('.sec-h [data-act="probeAll"]');
    await page.waitForSelector('#toast.ok:text("主机状态已刷新")');
    assert.equal(await page.textContent('.sec-h [data-act="probeAll"]'), '刷新状态');
    assert.equal(await page.textContent('#main .tbl tbody tr .pill'), '离线');
    await page.click('[data-act="delHost"]');
    assert.equal(await page.textContent('.confirm-m'), '确认删除该主机？其凭据与探测记录将一并移除。');
    await answerConfirm(page, true);
    await page.waitForSelector('text=暂无 Linux 主机');
    assert.deepEqual(await srv.api('/api/hosts'), []);
    assert.deepEqual(page.errors, []);
  });

  test('terminal window reports a failed SSH set-up and offers reconnecting', async () => {
    await srv.api('/api/hosts', { body: { name: 'con', addr: '127.0.0.1', port: closed, user: 'root', password: 'pw', os: 'linux' } });
    await page.reload();
    await page.waitForSelector('#nav button');
    await gotoView(page, 'hosts');
    await page.click('[data-act="openConsole"]');
    await page.waitForSelector('.con-term .xterm');
    assert.equal(await page.textContent('.modal-t'), '远程控制台 · con');
    await page.waitForFunction(() => ['连接失败', '连接断开'].includes(document.querySelector('#con-status')?.textContent), null, { timeout: 20000 });
    assert.equal(await page.textContent('#con-status'), '连接失败');
    assert.equal(await page.isVisible('#con-re'), true);
    await page.waitForFunction(() => document.querySelector('.con-term .xterm-rows')?.textContent?.includes('SSH 连接失败: '), null, { timeout: 5000 });
    // The locked backdrop ignores clicks; × closes the window and its socket.
    await page.mouse.click(3, 450);
    assert.equal(await page.$$eval('.modal-bd', m => m.length), 1);
    await screenshot(page, 'console-1440');
    await page.click('#con-re');
    await page.waitForFunction(() => document.querySelector('#con-status')?.textContent === '连接失败', null, { timeout: 20000 });
    await page.click('.modal .x');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    await srv.api('/api/hosts/' + encodeURIComponent((await srv.api('/api/hosts'))[0].id), { method: 'DELETE' });
    assert.deepEqual(page.errors, []);
  });

  test('service editor, filters, probe and delete', async () => {
    await page.reload();
    await page.waitForSelector('#nav button');
    await gotoView(page, 'services');
    assert.ok((await page.textContent('#main')).includes('暂无服务，点右上「新增服务」登记第一个目标端点'));
    await page.click('[data-act="newService"]');
    await page.waitForSelector('#sv-name');
    assert.equal(await val('#sv-proto'), 'http');
    await page.click('[data-act="saveService"]');
    await page.waitForSelector('#toast:text("名称 / 协议 / 地址必填")');
    await page.fill('#sv-name', '站点 A');
    await page.fill('#sv-proto', ' HTTP ');
    await page.fill('#sv-host', '127.0.0.1');
    await page.fill('#sv-port', '80');
    await page.fill('#sv-path', 'shop/cart');
    assert.equal(await page.textContent('#sv-preview'), 'http://127.0.0.1/shop/cart');
    await page.fill('#sv-port', '70000');
    await page.click('[data-act="saveService"]');
    await page.waitForSelector('#toast:text("端口范围 0-65535（0 表示协议默认端口）")');
    await page.fill('#sv-port', '80');
    await page.fill('#sv-env', '测试');
    await page.click('[data-act="saveService"]');
    await page.waitForSelector('#toast:text("已保存")');
    const svc = (await srv.api('/api/services'))[0];
    assert.deepEqual([svc.protocol, svc.port, svc.path], ['http', 80, 'shop/cart']);
    await srv.api('/api/services', { body: { name: 'db', protocol: 'tcp', host: '127.0.0.1', port: closed } });
    await page.reload();
    await page.waitForSelector('#nav button');
    await gotoView(page, 'services');
    assert.equal(await page.textContent('.toolbar .count'), '共 2 个服务');
    assert.deepEqual(await page.$$eval('select[data-k="proto"] option', o => o.map(x => x.textContent)), ['全部协议', 'http', 'tcp']);
    await page.click('#svcQ');
    await page.keyboard.type('cart');
    assert.equal(await page.textContent('.toolbar .count'), '共 1 个服务');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'svcQ');
    await page.fill('#svcQ', '');
    await page.selectOption('select[data-k="proto"]', 'tcp');
    assert.equal(await page.textContent('.card h3'), 'db');
    await page.click('.card [data-act="probeService"]');
    await page.waitForSelector('.card .svc-pill .pill.offline');
    assert.match(await page.textContent('.card .svc-pill'), / · \d+ms$/);
    await screenshot(page, 'services-probe-1440');
    await page.selectOption('select[data-k="proto"]', '');
    await page.click(`[data-svc-card="${svc.id}"] [data-act="editService"]`);
    assert.equal(await page.textContent('.modal-t'), '编辑服务');
    await page.fill('#sv-desc', '改过的描述');
    await page.click('[data-act="saveService"]');
    await page.waitForSelector('#toast:text("已更新")');
    assert.equal((await srv.api('/api/services')).find(s => s.id === svc.id).desc, '改过的描述');
    await page.click(`[data-svc-card="${svc.id}"] [data-act="delService"]`);
    assert.equal(await page.textContent('.confirm-m'), '删除服务「站点 A」？脚本关联将同步解除。');
    await answerConfirm(page, true);
    await page.waitForSelector('#toast:text("已删除")');
    assert.equal((await srv.api('/api/services')).length, 1);
    assert.deepEqual(page.errors, []);
  });

  test('host status and address stay in view at 1280 and 1920 px; addresses are checked on save', async () => {
    // Addresses the server refuses, each with the same clear message and nothing stored.
    const before = await srv.api('/api/hosts');
    for (const addr of ['256.1.1.1', '1.2.3', 'a b', '-lead.example', 'host;reboot', '[::1]', 'x'.repeat(64) + '.lan', '::1::2']) {
      await assert.rejects(srv.api('/api/hosts', { body: { name: 'bad', addr, user: 'root', os: 'linux' } }),
        e => e.message.includes('400') && e.message.includes('地址须为主机名或 IP 地址'), addr);
    }
    assert.deepEqual(await srv.api('/api/hosts'), before);
    // The page's own check agrees with the server's rule, without any lookup.
    await gotoView(page, 'hosts');
    const verdicts = await page.evaluate(() => ['10.0.0.1', 'db-01.example.com', 'WIN_SRV', '::1', 'fe80::1:2', '::ffff:10.0.0.1',
      '256.1.1.1', '1.2.3', '01.2.3.4', 'a b', '-x.com', 'a..b', '[::1]', 'host;reboot'].map(a => [a, validAddr(a)]));
    assert.deepEqual(verdicts.filter(v => v[1]).map(v => v[0]), ['10.0.0.1', 'db-01.example.com', 'WIN_SRV', '::1', 'fe80::1:2', '::ffff:10.0.0.1']);
    await page.click('.sec-h [data-act="newHost"]');
    await page.fill('#he-addr', '10.0.0.300');
    await page.click('[data-act="heSave"]');
    await page.waitForSelector('#toast.bad:text("地址须为主机名或 IP 地址")');
    assert.equal(await page.$$eval('.modal-bd', m => m.length), 1, 'the editor stays open');
    await page.click('.modal .x');

    // One Linux host and no Windows host: the Linux table spans the view.
    const mk = (name, addr, os) => srv.api('/api/hosts', { body: { name, addr, port: closed, user: os === 'linux' ? 'root' : 'Administrator', password: 'pw', os, transport: os === 'linux' ? 'ssh' : 'winrm' } });
    await mk('linux-long-name-db01', '127.0.0.1', 'linux');
    await page.click('.sec-h [data-act="probeAll"]');
    await page.waitForSelector('#toast.ok:text("主机状态已刷新")');
    // Measured in one evaluation: elements handed from one call to the next may have been
    // replaced by a redraw meanwhile, and a detached element measures 0.
    const widths = await page.evaluate(() => [...document.querySelectorAll('.host-cols > .sec')].map(x => x.getBoundingClientRect().width));
    const main = await page.$eval('#main', m => m.clientWidth);
    assert.ok(widths[0] > main * 0.9, `Linux table ${widths[0]} of ${main} px`);
    await mk('windows-app-server-02', '127.0.0.2', 'windows');
    await page.click('.sec-h [data-act="probeAll"]');
    await page.waitForFunction(() => document.querySelectorAll('#main .tbl tbody tr .pill.offline').length === 2, null, { timeout: 20000 });
    for (const width of [1280, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForFunction(w => window.innerWidth === w, width);
      // The probes' notices float over the top of the view for a few seconds, and the second
      // one may still arrive now: whether one is there depends on the machine's speed, and it
      // is not what is checked here, so notices are kept out of sight from here on.
      await page.addStyleTag({ content: '#toast { display: none !important; }' });
      // A probe's late status change redraws the table; what is checked is the drawn one.
      await page.waitForFunction(() => {
        const rs = [...document.querySelectorAll('#main .tbl tbody tr')];
        return rs.length === 2 && rs.every(r => r.getBoundingClientRect().height > 0);
      }, null, { timeout: 20000 });
      // What the operator sees at each cell's middle is that cell, not the pinned buttons.
      const seen = await page.evaluate(() => [...document.querySelectorAll('#main .tbl tbody tr')].map(r => {
        const at = el => { const b = el.getBoundingClientRect(); const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2); return el.contains(hit) || hit === el; };
        const tds = r.children;
        const right = el => { const b = el.getBoundingClientRect(); const hit = document.elementFromPoint(b.right - 3, b.top + b.height / 2); return el.contains(hit); };
        return { dot: at(r.querySelector('.hdot')), dotTitle: r.querySelector('.hdot').title, addr: at(tds[1]) && right(tds[1]), status: at(tds[3].querySelector('.pill')) };
      }));
      assert.equal(seen.length, 2);
      const where = await page.evaluate(() => [...document.querySelectorAll('#main .tbl tbody tr')].map(r => {
        const b = r.getBoundingClientRect();
        const hit = document.elementFromPoint(b.left + 20, b.top + b.height / 2);
        return `row ${Math.round(b.left)},${Math.round(b.top)} ${Math.round(b.width)}x${Math.round(b.height)} in ${innerWidth}x${innerHeight}, scrollY ${scrollY}, hit ${hit ? hit.tagName + '.' + hit.className : 'none'}`;
      }));
      for (const s of seen) assert.deepEqual(s, { dot: true, dotTitle: '离线', addr: true, status: true }, `at ${width} px: ${where.join('; ')}`);
      await screenshot(page, `hosts-${width}`);
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    assert.deepEqual(page.errors, []);
  });

  test('a reload that changes nothing leaves the drawn rows in place; a change redraws them', async () => {
    // A redraw between the press and the release of a button would swallow the click.
    await gotoView(page, 'hosts');
    await page.evaluate(() => { document.querySelector('#main [data-act="editHost"]')._mark = 1; });
    const kept = () => page.evaluate(() => document.querySelector('#main [data-act="editHost"]')._mark === 1);
    await page.evaluate(() => reloadFor('hosts'));
    assert.equal(await kept(), true);
    // Another view drawn meanwhile: coming back draws the hosts again.
    await gotoView(page, 'services');
    await gotoView(page, 'hosts');
    assert.equal(await kept(), false);
    await page.evaluate(() => { document.querySelector('#main [data-act="editHost"]')._mark = 1; });
    const h = (await srv.api('/api/hosts')).find(x => x.os === 'linux');
    await srv.api('/api/hosts', { body: Object.assign({}, h, { name: 'renamed-db01' }) });
    await page.evaluate(() => reloadFor('hosts'));
    assert.equal(await kept(), false);
    assert.ok((await page.textContent('#main .tbl')).includes('renamed-db01'));
    assert.deepEqual(page.errors, []);
  });
});
