#!/usr/bin/env node
// 页面可用性检查（Playwright）：打开页面，等待加载完成，检查标题或正文包含期望文字，
// 输出标题、状态码、耗时与控制台错误数；不符合时以退出码 1 结束。
//
// 用法：node pw_page_check.js -Url http://127.0.0.1:50001/ -Expect 青梭 -TimeoutSec 30
// 参数也可由环境变量提供：Url（留空时依次读取 SERVICE_URL、URL）、Expect、TimeoutSec。
// 可选环境变量 PW_CHANNEL（如 msedge、chrome）改用本机已安装的浏览器。
// 目标机需安装 Node.js 与 playwright 库（npm install playwright，并执行 npx playwright install chromium）。
'use strict';

const DEFAULT_URL = 'http://127.0.0.1:50001/';

// Reads "-Name value" pairs (the form the run dialog passes to Windows scripts) and
// "--name value"; names are matched without regard to case.
function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const m = /^--?([A-Za-z][\w-]*)$/.exec(argv[i]);
    if (!m) continue;
    const key = m[1].toLowerCase().replace(/-/g, '');
    const next = argv[i + 1];
    if (next !== undefined && !/^--?[A-Za-z]/.test(next)) {
      out[key] = next;
      i++;
    } else {
      out[key] = 'true';
    }
  }
  return out;
}

function firstNonEmpty(...values) {
  for (const v of values) if (typeof v === 'string' && v.trim() !== '') return v.trim();
  return '';
}

// The library next to the script (any node_modules above it), else the global npm folder,
// which require() does not search by itself.
function loadPlaywright() {
  try {
    return require('playwright');
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
  }
  try {
    const { execSync } = require('child_process');
    const root = execSync('npm root -g', { encoding: 'utf8', timeout: 20000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    return require(require('path').join(root, 'playwright'));
  } catch (err) {
    return null;
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const env = process.env;
  const url = firstNonEmpty(args.url, env.Url, env.SERVICE_URL, env.URL, DEFAULT_URL);
  const expect = firstNonEmpty(args.expect, env.Expect);
  const timeoutSec = Number(firstNonEmpty(args.timeoutsec, env.TimeoutSec, '30'));

  if (!/^https?:\/\//i.test(url)) {
    console.log(`[失败] 不是 http/https 地址：${url}`);
    return 1;
  }
  if (!Number.isFinite(timeoutSec) || timeoutSec <= 0) {
    console.log('[失败] TimeoutSec 必须是正数');
    return 1;
  }

  const playwright = loadPlaywright();
  if (!playwright) {
    console.log('[失败] 未找到 playwright 库：请在目标机执行 npm install -g playwright（或在脚本目录的上级目录 npm install playwright），');
    console.log('       再执行 npx playwright install chromium');
    return 1;
  }

  const launchOptions = {};
  if (env.PW_CHANNEL) launchOptions.channel = env.PW_CHANNEL;
  let browser;
  try {
    browser = await playwright.chromium.launch(launchOptions);
  } catch (err) {
    console.log('[失败] 无法启动浏览器：可执行 npx playwright install chromium，或设置 PW_CHANNEL=msedge 使用本机 Edge');
    console.log(`       ${err.message.split('\n')[0]}`);
    return 1;
  }

  try {
    const page = await browser.newPage();
    const consoleErrors = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text());
    });
    page.on('pageerror', (err) => consoleErrors.push(String(err.message || err)));

    console.log(`打开：${url}（超时 ${timeoutSec} 秒）`);
    const started = Date.now();
    let response;
    try {
      response = await page.goto(url, { waitUntil: 'load', timeout: timeoutSec * 1000 });
    } catch (err) {
      console.log(`[失败] 页面加载失败：${err.message.split('\n')[0]}`);
      return 1;
    }
    const elapsed = Date.now() - started;
    const status = response ? response.status() : 0;
    const title = await page.title();
    const body = await page.evaluate(() => (document.body ? document.body.innerText : ''));

    console.log(`状态码：${status || '-'}`);
    console.log(`标题：${title}`);
    console.log(`耗时：${elapsed}ms`);
    console.log(`正文长度：${body.length} 字符`);
    console.log(`控制台错误：${consoleErrors.length} 条`);
    for (const e of consoleErrors.slice(0, 5)) console.log(`  - ${e.slice(0, 200)}`);

    let failed = false;
    if (status >= 400) {
      console.log(`[失败] HTTP 状态码 ${status}`);
      failed = true;
    }
    if (expect) {
      if (title.includes(expect) || body.includes(expect)) {
        console.log(`包含期望文字：${expect}`);
      } else {
        console.log(`[失败] 标题与正文都不包含期望文字：${expect}`);
        failed = true;
      }
    }
    if (!failed) console.log('[通过] 页面可用');
    return failed ? 1 : 0;
  } finally {
    await browser.close();
  }
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.log(`[失败] ${err && err.message ? err.message : err}`);
    process.exit(1);
  },
);
