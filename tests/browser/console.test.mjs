// The terminal window against the real executable and a real sshd on loopback: log in,
// type a command and read its output, end the shell, reconnect on a cleared terminal, and close
// the window while a command runs.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, openPage, gotoView, screenshot, startSshd, sshdUnavailable } from './harness.mjs';

const why = sshdUnavailable();

describe('terminal window', { skip: why || false }, () => {
  let srv, br, page, sshd;
  before(async () => {
    sshd = await startSshd();
    srv = await startServer();
    await srv.api('/api/hosts', { body: { name: 'term', addr: '127.0.0.1', port: sshd.port, user: sshd.user, password: sshd.password, os: 'linux' } });
    br = await openBrowser();
    page = await openPage(br.ctx, srv.base);
  });
  after(async () => {
    if (br) await br.close();
    if (srv) await srv.stop();
    if (sshd) await sshd.stop();
  });

  const screen = () => page.$eval('.con-term .xterm-rows', r => r.textContent);
  const statusIs = t => page.waitForFunction(s => document.querySelector('#con-status')?.textContent === s, t, { timeout: 20000 });

  test('a shell session in the page: input, output, exit and reconnect', async () => {
    await gotoView(page, 'hosts');
    await page.click('[data-act="openConsole"]');
    await page.waitForSelector('.con-term .xterm');
    await statusIs(`已连接 · ${sshd.user}@127.0.0.1:${sshd.port}`);
    assert.equal(await page.isVisible('#con-re'), false);
    // The shell runs once output arrives; then the typed command comes back with its result.
    await page.waitForFunction(() => /\S/.test(document.querySelector('.con-term .xterm-rows')?.textContent), null, { timeout: 20000 });
    await page.keyboard.type('echo "tess-$((6*7))"; stty size\n');
    // Both answers: the echo, then the size `stty` prints after it.
    await page.waitForFunction(() => /tess-42\s*\d+ \d+/.test(document.querySelector('.con-term .xterm-rows')?.textContent), null, { timeout: 10000 });
    // The terminal's size reached the host's pseudo-terminal.
    const rows = await page.$eval('.con-term .xterm-rows', r => r.children.length);
    assert.ok(rows > 10, 'terminal fitted to its area');
    assert.match(await screen(), new RegExp(`${rows} \\d+`), 'stty size shows the fitted rows');
    // The shell runs in a UTF-8 locale: Chinese typed at the prompt is shown as typed and
    // counts as two characters, not six bytes.
    await page.keyboard.type('echo "loc=$LANG chars=$(printf %s 中文 | wc -m)"\n');
    await page.waitForFunction(() => /chars=\d/.test(document.querySelector('.con-term .xterm-rows')?.textContent), null, { timeout: 10000 });
    assert.match(await screen(), /loc=C\.UTF-8 chars=2/);
    assert.ok((await screen()).includes('printf %s 中文 | wc -m'), 'the prompt shows the typed characters');
    await screenshot(page, 'console-session-1440');
    await page.keyboard.type('exit\n');
    await statusIs('会话已结束');
    assert.equal(await page.isVisible('#con-re'), true);
    await page.click('#con-re');
    await statusIs(`已连接 · ${sshd.user}@127.0.0.1:${sshd.port}`);
    assert.equal((await screen()).includes('tess-42'), false, 'reconnecting starts on a cleared terminal');
    await page.click('.modal .x');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    assert.deepEqual(page.errors, []);
  });

  test('closing the window while a command runs ends the shell on the host', async () => {
    await page.click('[data-act="openConsole"]');
    await page.waitForSelector('.con-term .xterm');
    await statusIs(`已连接 · ${sshd.user}@127.0.0.1:${sshd.port}`);
    await page.waitForFunction(() => /\S/.test(document.querySelector('.con-term .xterm-rows')?.textContent), null, { timeout: 20000 });
    await page.keyboard.type('echo "pid-$$-end"; sleep 555\n');
    await page.waitForFunction(() => /pid-\d+-end/.test(document.querySelector('.con-term .xterm-rows')?.textContent), null, { timeout: 10000 });
    const pid = Number((await screen()).match(/pid-(\d+)-end/)[1]);
    const alive = () => { try { process.kill(pid, 0); return true; } catch (e) { return e.code !== 'ESRCH'; } };
    assert.equal(alive(), true);
    await page.click('.modal .x');
    await page.waitForSelector('.modal-bd', { state: 'detached' });
    const deadline = Date.now() + 10000;
    while (alive() && Date.now() < deadline) await new Promise(r => setTimeout(r, 50));
    assert.equal(alive(), false, `the shell ${pid} outlived the closed window`);
    assert.deepEqual(page.errors, []);
  });
});
