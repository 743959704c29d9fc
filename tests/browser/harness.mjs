// Shared helpers of the browser tests: start the real executable on a free loopback port
// with a fresh data directory, drive Debian's Chromium with playwright-core, and save
// screenshots into <build>/screenshots.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, existsSync, writeFileSync, chmodSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { writeLibrary } from './library_data.mjs';

const require = createRequire(fileURLToPath(import.meta.url));
const { chromium } = require('playwright-core');

export const EXE = process.env.TESS_EXE;
if (!EXE) throw new Error('TESS_EXE must name the built tessaline executable');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A port on 127.0.0.1 where connections are refused for as long as this test process lives:
// a helper process keeps it bound without listening, so no server started meanwhile by another
// test can take it (a port merely found free could be handed out again at any moment).
export function closedPort() {
  return new Promise((resolve, reject) => {
    const holder = spawn('python3', ['-c', [
      'import socket, sys',
      's = socket.socket()',
      "s.bind(('127.0.0.1', 0))",
      'print(s.getsockname()[1], flush=True)',
      'sys.stdin.read()',
    ].join('\n')], { stdio: ['pipe', 'pipe', 'inherit'] });
    holder.on('error', reject);
    holder.on('exit', code => reject(new Error(`port holder ended (${code})`)));
    holder.stdout.once('data', d => resolve(Number(String(d).trim())));
    // The holder ends when this process does and its stdin closes; it keeps nothing waiting.
    holder.unref();
    holder.stdin.unref();
    holder.stdout.unref();
  });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Starts the executable; resolves once GET /api/meta answers. The returned object has
// base (the page address), dataDir, api(path, opts) for direct JSON calls and stop().
// With `scripts` the data folder starts with a generated library of that many scripts
// (library_data.mjs) instead of the built-in one.
export async function startServer({ scripts } = {}) {
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'tess-web-data-'));
  if (scripts !== undefined) writeLibrary(dataDir, scripts);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const proc = spawn(EXE, [`-addr=127.0.0.1:${port}`, `-data=${dataDir}`, '-open=false', '-no-tray'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', d => { out += d; });
  proc.stderr.on('data', d => { out += d; });
  let exited = null;
  proc.on('exit', code => { exited = code; });
  const deadline = Date.now() + 30000;
  for (;;) {
    if (exited !== null) throw new Error(`tessaline exited with ${exited}:\n${out}`);
    try {
      const r = await fetch(base + '/api/meta');
      if (r.ok) break;
    } catch (_) { /* not listening yet */ }
    if (Date.now() > deadline) { proc.kill('SIGKILL'); throw new Error('tessaline did not start:\n' + out); }
    await sleep(100);
  }
  const api = async (p, opts = {}) => {
    const init = { method: opts.method || (opts.body !== undefined ? 'POST' : 'GET') };
    if (opts.body !== undefined) {
      init.headers = { 'Content-Type': opts.type || 'application/json' };
      init.body = typeof opts.body === 'string' || opts.body instanceof Uint8Array ? opts.body : JSON.stringify(opts.body);
    }
    const r = await fetch(base + p, init);
    const text = await r.text();
    let body;
    try { body = JSON.parse(text); } catch (_) { body = text; }
    if (!r.ok) throw new Error(`${init.method} ${p}: ${r.status} ${text}`);
    return body;
  };
  const stop = async () => {
    if (exited === null) {
      proc.kill('SIGTERM');
      for (let i = 0; i < 50 && exited === null; i++) await sleep(100);
      if (exited === null) proc.kill('SIGKILL');
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  return { base, dataDir, api, stop, log: () => out };
}

// A Chromium with a fresh profile; the page's errors are collected in page.errors.
export async function openBrowser({ width = 1440, height = 900 } = {}) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'tess-web-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
    viewport: { width, height },
    locale: 'zh-CN',
    acceptDownloads: true,
  });
  const close = async () => {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { ctx, close };
}

export async function openPage(ctx, base) {
  const page = ctx.pages()[0] || await ctx.newPage();
  page.errors = [];
  page.on('pageerror', e => page.errors.push(e.message));
  page.on('dialog', d => { page.errors.push('native dialog: ' + d.message()); d.dismiss(); });
  await page.goto(base + '/');
  await page.waitForSelector('#nav button');
  await page.waitForFunction(() => document.querySelector('#metaInfo')?.textContent?.startsWith('v'));
  return page;
}

export async function gotoView(page, key) {
  await page.click(`#nav [data-view="${key}"]`);
  await page.waitForFunction(k => document.body.dataset.view === k, key);
}

export function screenshotDir() {
  const dir = path.join(path.dirname(EXE), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(screenshotDir(), name + '.png') });
}

// Waits for the toast with the given text (or for any toast when text is omitted).
export async function toastText(page) {
  const t = await page.waitForSelector('#toast');
  return t.textContent();
}

// Clicks the confirming (true) or cancelling (false) button of the open confirmation dialog.
export async function answerConfirm(page, yes) {
  const dlg = await page.waitForSelector('.confirm-bd');
  const btn = await dlg.$(`[data-c="${yes ? 1 : 0}"]:not(.x)`);
  await btn.click();
  // A second confirmation may follow at once, so wait for this very dialog to go.
  await dlg.waitForElementState('hidden');
}

// Why an sshd peer cannot run here, or '' when it can.
export function sshdUnavailable() {
  if (process.getuid && process.getuid() !== 0) return 'the sshd peer needs root (account tessatest, /run/sshd)';
  if (!existsSync('/usr/sbin/sshd') || !existsSync('/usr/bin/ssh-keygen')) return 'openssh-server is missing';
  if (!existsSync('/usr/bin/flock')) return 'flock is missing';
  return '';
}

// The account and its password are shared with the C++ sshd fixture: the same state folder,
// password file and lock, so both can run at the same time.
const ACCOUNT_SCRIPT = `set -e
id tessatest >/dev/null 2>&1 || useradd -m -s /bin/bash tessatest || id tessatest >/dev/null
f=/var/lib/tessaline-test/tessatest.password
p=$(cat "$f" 2>/dev/null || true)
if [ \${#p} -lt 16 ]; then
  p=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \\n')
  printf %s "$p" > "$f"; chmod 600 "$f"
fi
printf 'tessatest:%s\\n' "$p" | chpasswd
printf %s "$p"`;

// Starts sshd on a free 127.0.0.1 port for the account tessatest; resolves to
// { port, user, password, stop() }. With `authorizedKeys` (authorized_keys lines) the server
// takes those keys and no password at all.
// Whether a server can get a /tmp of its own here (mount namespaces allowed), asked once.
let privateTmp;
function privateTmpWorks() {
  if (privateTmp === undefined)
    privateTmp = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', '/bin/true']).status === 0;
  return privateTmp;
}

// `argv` run in a mount namespace of its own whose /tmp is `priv`, so that the sessions' working
// folder is the test's own whatever other accounts keep in the machine's /tmp; `keep`, below
// /tmp, is bound back into it so that the server finds its files at their paths.
function withPrivateTmp(argv, priv, keep) {
  mkdirSync(priv, { recursive: true });
  chmodSync(priv, 0o1777);
  const script = 'set -e; d=$1; p=$2; shift 2; case $d in /tmp/*) mkdir -p "$p/${d#/tmp/}"; ' +
    'mount --bind "$d" "$p/${d#/tmp/}";; esac; mount --rbind "$p" /tmp; exec "$@"';
  return ['/usr/bin/unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c', script, 'sh', keep, priv, ...argv];
}

export async function startSshd({ authorizedKeys = '' } = {}) {
  const state = '/var/lib/tessaline-test';
  mkdirSync(state, { recursive: true, mode: 0o700 });
  const acct = spawnSync('/usr/bin/flock', [state + '/account.lock', 'sh', '-c', ACCOUNT_SCRIPT], { encoding: 'utf8' });
  if (acct.status !== 0) throw new Error('preparing the account tessatest failed: ' + acct.stderr);
  const password = acct.stdout;
  mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tess-web-sshd-'));
  const key = path.join(dir, 'host_key');
  const kg = spawnSync('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  if (kg.status !== 0) throw new Error('ssh-keygen failed');
  // sshd reads authorized keys as the account, and StrictModes refuses a folder below /tmp.
  const logins = authorizedKeys
    ? ['PasswordAuthentication no', 'KbdInteractiveAuthentication no', 'PubkeyAuthentication yes',
      `AuthorizedKeysFile ${dir}/authorized_keys`, 'StrictModes no']
    : ['PasswordAuthentication yes', 'KbdInteractiveAuthentication yes', 'PubkeyAuthentication no', 'AuthorizedKeysFile none'];
  if (authorizedKeys) {
    writeFileSync(path.join(dir, 'authorized_keys'), authorizedKeys, { mode: 0o644 });
    chmodSync(dir, 0o755);
  }
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const cfg = path.join(dir, 'sshd_config');
    writeFileSync(cfg, [`ListenAddress 127.0.0.1`, `Port ${port}`, `HostKey ${key}`, `PidFile ${dir}/sshd.pid`,
      ...logins, 'UsePAM yes', 'PermitRootLogin no', 'AllowUsers tessatest', 'UseDNS no', 'PrintMotd no', ''].join('\n'));
    const sshdArgs = ['/usr/sbin/sshd', '-D', '-e', '-f', cfg];
    const argv = privateTmpWorks() ? withPrivateTmp(sshdArgs, path.join(dir, 'tmp'), dir) : sshdArgs;
    const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let log = '';
    proc.stdout.on('data', d => { log += d; });
    proc.stderr.on('data', d => { log += d; });
    let exited = false;
    proc.on('exit', () => { exited = true; });
    const deadline = Date.now() + 10000;
    while (!exited && !log.includes('Server listening') && Date.now() < deadline) await sleep(20);
    if (log.includes('Server listening')) {
      const stop = async () => {
        // The listener and its session processes share the group started above.
        try { process.kill(-proc.pid, 'SIGTERM'); } catch (_) { /* gone */ }
        for (let i = 0; i < 50 && !exited; i++) await sleep(100);
        try { process.kill(-proc.pid, 'SIGKILL'); } catch (_) { /* gone */ }
        rmSync(dir, { recursive: true, force: true });
      };
      return { port, user: 'tessatest', password, stop };
    }
    try { process.kill(-proc.pid, 'SIGKILL'); } catch (_) { /* gone */ }
  }
  rmSync(dir, { recursive: true, force: true });
  throw new Error('sshd did not start');
}

// A WebDAV server (rclone) on a free 127.0.0.1 port with Basic authentication; resolves to
// { url, user, password, root, stop() } once PROPFIND answers 207.
export async function startDav() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tess-web-dav-'));
  const root = path.join(dir, 'root');
  mkdirSync(root);
  const conf = path.join(dir, 'rclone.conf');
  writeFileSync(conf, '');  // an empty configuration of its own: the machine's never matters
  const user = 'davuser', password = 'dav-pass-' + process.pid;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const proc = spawn('/usr/bin/rclone', ['--config', conf, 'serve', 'webdav', root, '--addr', `127.0.0.1:${port}`,
      '--user', user, '--pass', password], { stdio: 'ignore' });
    let exited = false;
    proc.on('exit', () => { exited = true; });
    const url = `http://127.0.0.1:${port}/`;
    const auth = 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');
    const deadline = Date.now() + 15000;
    while (!exited && Date.now() < deadline) {
      try {
        const r = await fetch(url, { method: 'PROPFIND', headers: { Depth: '0', Authorization: auth } });
        if (r.status === 207) {
          const stop = async () => {
            proc.kill('SIGTERM');
            for (let i = 0; i < 50 && !exited; i++) await sleep(100);
            if (!exited) proc.kill('SIGKILL');
            rmSync(dir, { recursive: true, force: true });
          };
          return { url, user, password, root, stop };
        }
      } catch (_) { /* not listening yet */ }
      await sleep(100);
    }
    if (!exited) proc.kill('SIGKILL');
  }
  rmSync(dir, { recursive: true, force: true });
  throw new Error('rclone serve webdav did not start');
}

// A plain HTTP server on a free 127.0.0.1 port that answers every path from `files`
// (path -> text); resolves to { base, files, stop() }. Tests change `files` as they go.
export async function startFileServer(files) {
  const port = await freePort();
  const srv = http.createServer((req, res) => {
    const body = files[req.url.split('?')[0]];
    if (body === undefined) { res.writeHead(404); res.end('not found'); return; }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(body);
  });
  await new Promise(r => srv.listen(port, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${port}`, files, stop: () => new Promise(r => srv.close(r)) };
}
