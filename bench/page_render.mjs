// Page render benchmark: the real workbench in headless Chromium, with the built-in library
// (74 scripts) or a generated one of --scripts N scripts (tests/browser/library_data.mjs), and
// a run history of finished local runs. Measures the first drawing of the
// dashboard on page load, the first drawing of the script library, and one keystroke in the
// library search; the reference is the same library markup put into about:blank without the
// page's styles or scripts, measured the same way in the same command.
//
//   node bench/page_render.mjs [--scripts N] [--runs N] [--loads N] [--keys N]
//   (TESS_EXE names the executable, build/tessaline by default)
//
// Each figure is split into: js (the drawing code up to the DOM change), layout (plus the
// style and layout it forces) and frame (up to the task after the next animation frame; the
// frame figure waits for the display's beat, so it is never below the time to the next beat).
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TESS_EXE = path.resolve(process.env.TESS_EXE || path.join(ROOT, 'build', 'tessaline'));
const { startServer, openBrowser } = await import('../tests/browser/harness.mjs');

function argNum(name, def) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0) return def;
  const v = Number(process.argv[i + 1]);
  if (!Number.isInteger(v) || v < 1) throw new Error(`--${name} takes a positive whole number`);
  return v;
}
const RUNS = argNum('runs', 200);
const LOADS = argNum('loads', 10);
const KEYS = argNum('keys', 30);
const SCRIPTS = process.argv.includes('--scripts') ? argNum('scripts', 74) : undefined;

const sleep = ms => new Promise(r => setTimeout(r, ms));
const median = a => {
  const s = [...a].sort((x, y) => x - y);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Installed into every page before its own scripts: measure(action) runs action and resolves
// with the three times once #main (or body) has changed, and the dashboard's first drawing on
// load is recorded in window.__firstDraw.
const PROBE = () => {
  const settle = (t0, res) => {
    const t1 = performance.now();
    void document.body.offsetHeight;
    const t2 = performance.now();
    requestAnimationFrame(() => setTimeout(() => res({ js: t1 - t0, layout: t2 - t0, frame: performance.now() - t0 })));
  };
  window.__measure = (target, action) => new Promise(res => {
    const mo = new MutationObserver(() => { mo.disconnect(); settle(t0, res); });
    mo.observe(target, { childList: true, subtree: true });
    const t0 = performance.now();
    action();
  });
  // The first filling of #main after the page's data requests: the start is the moment the
  // last /api/ answer's body was read, so the figure is the drawing alone, without the network.
  let lastApi = 0, apis = 0;
  const origFetch = window.fetch;
  window.fetch = function (...args) {
    return origFetch.apply(this, args).then(res => {
      if (!String(args[0]).includes('/api/')) return res;
      const text = res.text;
      res.text = function () { return text.call(this).then(x => { lastApi = performance.now(); apis++; return x; }); };
      return res;
    });
  };
  const watch = new MutationObserver(() => {
    const main = document.getElementById('main');
    // The page's own placeholder (.empty, "加载中…") stands there until the first drawing.
    if (!main || !main.firstElementChild || main.firstElementChild.classList.contains('empty')) return;
    watch.disconnect();
    settle(lastApi, r => { window.__firstDraw = Object.assign(r, { load: performance.now(), apis }); });
  });
  watch.observe(document, { childList: true, subtree: true });
};

async function seedRuns(srv) {
  const s = await srv.api('/api/scripts', {
    body: { script: { name: 'bench-tiny', file: 'bench_tiny.sh', os: 'linux' }, content: 'echo "tiny $$"\n' },
  });
  const ids = [];
  let next = 0;
  const worker = async () => {
    while (next < RUNS) {
      next++;
      const r = await srv.api('/api/runs', { body: { scriptId: s.id, target: 'local' } });
      ids.push(r.id);
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  const deadline = Date.now() + 180000;
  for (;;) {
    const runs = await srv.api('/api/runs');
    const mine = runs.filter(r => ids.includes(r.id));
    if (mine.length === RUNS && mine.every(r => r.status !== 'running')) {
      const bad = mine.filter(r => r.status !== 'success').length;
      if (bad) throw new Error(`${bad} of the ${RUNS} seed runs did not succeed`);
      break;
    }
    if (Date.now() > deadline) throw new Error('the seed runs did not end within 180 s');
    await sleep(200);
  }
  // Back to the built-in library alone; the runs stay in the history.
  await srv.api('/api/scripts/' + encodeURIComponent(s.id), { method: 'DELETE' });
}

// One sequence of search keystrokes: type a word that narrows the grid, then take it back.
function keySequence(n) {
  const word = 'redis';
  const seq = [];
  while (seq.length < n) {
    for (const ch of word) seq.push(ch);
    for (let i = 0; i < word.length; i++) seq.push('\b');
  }
  return seq.slice(0, n);
}

async function main() {
  const srv = await startServer({ scripts: SCRIPTS });
  const br = await openBrowser({ width: 1440, height: 900 });
  try {
    await seedRuns(srv);
    const counts = { scripts: (await srv.api('/api/scripts')).length, runs: (await srv.api('/api/runs')).length };
    const page = br.ctx.pages()[0] || await br.ctx.newPage();
    const errors = [];
    page.on('pageerror', e => errors.push(e.message));
    await page.addInitScript(PROBE);

    const dash = [], lib = [], ref = [], keys = [], loads = [];
    let markup = '', elements = 0;
    for (let i = 0; i < LOADS + 1; i++) {
      await page.goto(srv.base + '/');
      await page.waitForFunction(() => window.__firstDraw);
      const fd = await page.evaluate(() => window.__firstDraw);
      // The first load warms the disk cache and the compiler's caches; it is not counted.
      if (i > 0) { dash.push(fd); loads.push(fd.load); }
      const r = await page.evaluate(() => window.__measure(document.getElementById('main'),
        () => document.querySelector('#nav [data-view="scripts"]').click()));
      if (i > 0) lib.push(r);
      if (i === 0) {
        [markup, elements] = await page.evaluate(() => {
          const m = document.getElementById('main');
          return [m.innerHTML, m.querySelectorAll('*').length];
        });
      }
    }
    const [cards, shownCount] = await page.evaluate(() => [document.querySelectorAll('#main .card').length,
      (document.querySelector('#main .toolbar .count') || {}).textContent]);

    // Keystrokes into the search box as the browser delivers them: value changed, then input.
    await page.evaluate(() => document.getElementById('scriptQ').focus());
    for (const ch of keySequence(KEYS)) {
      const r = await page.evaluate(c => {
        const el = document.getElementById('scriptQ');
        return window.__measure(document.getElementById('main'), () => {
          el.value = c === '\b' ? el.value.slice(0, -1) : el.value + c;
          el.dispatchEvent(new InputEvent('input', { bubbles: true, data: c === '\b' ? null : c,
            inputType: c === '\b' ? 'deleteContentBackward' : 'insertText' }));
        });
      }, ch);
      keys.push(r);
    }
    const focusKept = await page.evaluate(() => document.activeElement && document.activeElement.id === 'scriptQ');

    // Reference: the same markup, unstyled, in an empty page.
    for (let i = 0; i < LOADS + 1; i++) {
      await page.goto('about:blank');
      const r = await page.evaluate(html => window.__measure(document.body, () => { document.body.innerHTML = html; }), markup);
      if (i > 0) ref.push(r);
    }
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));
    // The grid may draw only the cards near the screen, but the count is of all of them.
    if (shownCount !== `共 ${counts.scripts} 个脚本` || cards < Math.min(counts.scripts, 1) || cards > counts.scripts)
      throw new Error(`library shows "${shownCount}" and ${cards} cards for ${counts.scripts} scripts`);
    if (!focusKept) throw new Error('the search box lost focus while typing');

    const row = (label, samples, goal) => {
      const m = k => median(samples.map(s => s[k]));
      const r = median(ref.map(s => s.layout));
      const ok = goal === undefined ? '' : (m('layout') < goal ? `yes (< ${goal} ms)` : `NO (>= ${goal} ms)`);
      return [label, m('js').toFixed(2), m('layout').toFixed(2), m('frame').toFixed(2), (m('layout') / r).toFixed(2), ok];
    };
    const rows = [
      ['figure (median, ms)', 'js', 'layout', 'frame', 'layout/ref', 'goal met'],
      row(`dashboard first draw (${dash.length} loads)`, dash, 100),
      row(`library first draw (${lib.length} loads)`, lib, 100),
      row(`search keystroke (${keys.length} keys)`, keys, 16),
      row(`reference: same markup in about:blank (${ref.length})`, ref),
    ];
    const w = rows[0].map((_, c) => Math.max(...rows.map(r => String(r[c]).length)));
    console.log(`page render: ${counts.scripts} scripts, ${counts.runs} runs, ${cards} cards drawn, ${elements} elements in the library view`);
    for (const r of rows) console.log(r.map((v, c) => (c ? String(v).padStart(w[c]) : String(v).padEnd(w[c]))).join('  '));
    console.log(`load to dashboard drawn (navigation start to frame, median): ${median(loads).toFixed(1)} ms`);
    console.log('layout = drawing code plus forced style and layout; goals are judged on it. frame adds the wait for the next display beat.');
  } finally {
    await br.close();
    await srv.stop();
  }
}

main().catch(e => { console.error(e.stack || String(e)); process.exit(1); });
