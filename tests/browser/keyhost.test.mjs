// A host that logs in with an encrypted private key, added through the page against a real
// sshd that takes no password: the editor's key file, passphrase and method, the test, the
// list, a script run on it, and the key absent from every answer the page reads.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, openBrowser, openPage, gotoView, screenshot, startSshd, sshdUnavailable } from './harness.mjs';

const why = sshdUnavailable();

describe('key host', { skip: why || false }, () => {
  let srv, br, page, sshd, keyDir, keyFile;
  const passphrase = 'page passphrase';
  before(async () => {
    keyDir = mkdtempSync(path.join(os.tmpdir(), 'tess-web-key-'));
    keyFile = path.join(keyDir, 'id_page');
    const kg = spawnSync('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-N', passphrase, '-C', 'page', '-f', keyFile]);
    if (kg.status !== 0) throw new Error('ssh-keygen failed');
    sshd = await startSshd({ authorizedKeys: readFileSync(keyFile + '.pub', 'utf8') });
    srv = await startServer();
    await srv.api('/api/scripts', { body: { script: { name: 'kh-who', file: 'kh_who.sh', os: 'linux' }, content: 'echo "key-run-$(id -un)"\n' } });
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
    if (sshd) await sshd.stop();
    if (keyDir) rmSync(keyDir, { recursive: true, force: true });
  });

  test('add a key host through the editor, test it and run a script on it', async () => {
    await gotoView(page, 'hosts');
    await page.click('.sec-h [data-act="newHost"]');
    await page.waitForSelector('#he-auth');
    // Password logins show no key fields; the key method shows them and relabels the password.
    assert.equal(await page.isVisible('#he-key'), false);
    assert.equal(await page.isVisible('#he-jump'), true);
    await page.fill('#he-name', 'key-host');
    await page.fill('#he-addr', '127.0.0.1');
    await page.fill('#he-port', String(sshd.port));
    await page.fill('#he-user', sshd.user);
    await page.selectOption('#he-auth', 'key');
    assert.equal(await page.isVisible('#he-key'), true);
    assert.equal(await page.textContent('#he-pass-l'), '密码（可选，私钥登录失败时使用）');
    // The key comes from a file; the passphrase box has its eye.
    await page.setInputFiles('#he-keyfile', keyFile);
    await page.waitForFunction(() => document.querySelector('#he-key')?.value?.includes('BEGIN OPENSSH PRIVATE KEY'));
    await page.fill('#he-phrase', 'not the passphrase');
    await page.click('[data-act="heTest"]');
    await page.waitForSelector('#toast:text("私钥口令错误")', { timeout: 30000 });
    await page.fill('#he-phrase', passphrase);
    await page.click('.he-phrase .eye');
    assert.equal(await page.getAttribute('#he-phrase', 'type'), 'text');
    await page.click('.he-phrase .eye');
    await page.click('[data-act="heTest"]');
    await page.waitForSelector('#toast:text("连接成功（私钥认证）")', { timeout: 30000 });
    await screenshot(page, 'host-editor-key-1440');
    await page.click('[data-act="heSave"]');
    await page.waitForFunction(() => !document.querySelector('.modal-bd'));

    // The list names the method; the probe after the save logs in with the key.
    await page.waitForFunction(() => [...document.querySelectorAll('.host-via')].some(e => e.textContent.includes('私钥')));
    const hosts = await srv.api('/api/hosts');
    assert.equal(hosts.length, 1);
    assert.equal(hosts[0].authMethod, 'key');
    assert.equal(hosts[0].privateKey, '******');
    assert.equal(hosts[0].passphrase, '******');
    for (let i = 0; i < 200 && (await srv.api('/api/hosts'))[0].status === 'probing'; i++) await new Promise(r => setTimeout(r, 100));
    assert.equal((await srv.api('/api/hosts'))[0].status, 'online');

    // The edit form keeps the stored key: empty boxes, a placeholder that says so.
    await gotoView(page, 'hosts');
    await page.click('[data-act="editHost"]');
    await page.waitForSelector('#he-key');
    assert.equal(await page.$eval('#he-auth', e => e.value), 'key');
    assert.equal(await page.$eval('#he-key', e => e.value), '');
    assert.equal(await page.getAttribute('#he-key', 'placeholder'), '已保存（留空保持不变）');
    await page.click('[data-act="heTest"]');
    await page.waitForSelector('#toast:text("连接成功（私钥认证）")', { timeout: 30000 });
    await page.click('.modal .x');

    // A script run on the host through the page.
    await gotoView(page, 'scripts');
    await page.fill('#scriptQ', 'kh_who');
    await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
    await page.click('.card [data-act="openExec"]');
    await page.waitForSelector('[data-act="startExec"]');
    for (const c of await page.$$('[data-target]')) {
      const t = await c.getAttribute('data-target');
      if ((t === hosts[0].id) !== await c.isChecked()) await c.click();
    }
    await page.click('[data-act="startExec"]');
    await page.waitForSelector('#run-pill .pill.success', { timeout: 60000 });
    const out = await page.textContent('#run-out');
    assert.ok(out.includes(`key-run-${sshd.user}`), out);
    assert.ok(out.includes('私钥认证'), out);
    await page.click('.modal .x');

    // Nothing the page reads holds the key or its passphrase.
    const keyText = readFileSync(keyFile, 'utf8');
    const piece = keyText.split('\n')[2];
    const runs = await srv.api('/api/runs');
    const seen = JSON.stringify([await srv.api('/api/hosts'), runs]);
    assert.ok(!seen.includes(piece) && !seen.includes(passphrase), seen);
    assert.deepEqual(page.errors, []);
  });
});
