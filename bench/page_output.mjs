// Output window benchmark: the real workbench in headless Chromium, a local run printing
// --lines lines (100,000) in bursts. Measures, while the run prints, how long a click on
// "取消执行" takes to open its confirmation (from the input event to the dialog in the
// document and the next frame), how long after the run's end the page shows the end (the
// final status drawn together with the last lines), and how long the output window takes to
// show a finished run of --replay lines (50,000) up to its final status and the next frame.
// The reference is a plain EventSource on the same origin that only counts the same run's
// stream messages (to their end event, and for the replay to the next frame as well),
// measured in the same command.
//
//   node bench/page_output.mjs [--lines N] [--replay N] [--clicks N] [--rounds N]
//   (TESS_EXE names the executable, build/tessaline by default)
//
// Goals: a click answered within 100 ms during the flood, the end shown within 1 s of it,
// the replay drawn within 1 s.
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
const LINES = argNum('lines', 100000);
const REPLAY = argNum('replay', 50000);
const CLICKS = argNum('clicks', 10);
const ROUNDS = argNum('rounds', 3);

const sleep = ms => new Promise(r => setTimeout(r, ms));
const median = a => {
  const s = [...a].sort((x, y) => x - y);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = v => v.toFixed(1).padStart(8) + ' ms';

// n numbered lines in bursts of 1,000 with short pauses, so that the run lasts a few seconds.
const flood = n => `i=0\nwhile [ $i -lt ${n} ]; do j=$((i+1000)); [ $j -gt ${n} ] && j=${n}; ` +
  'seq -f "line %.0f" $((i+1)) $j; i=$j; sleep 0.05; done\n';

async function waitRun(srv, id) {
  const deadline = Date.now() + 300000;
  for (;;) {
    const r = await srv.api('/api/runs/' + id);
    if (r.status !== 'running') return r;
    if (Date.now() > deadline) throw new Error('run ' + id + ' did not end within 300 s');
    await sleep(100);
  }
}

// In the page: resolves with the time from the click's input event to the confirmation in
// the document plus the next frame, then closes the confirmation.
const CLICK_PROBE = () => new Promise(res => {
  let t0 = 0;
  const onClick = e => { t0 = e.timeStamp; };
  document.addEventListener('click', onClick, true);
  const mo = new MutationObserver(() => {
    const c = document.querySelector('.confirm-bd');
    if (!c) return;
    mo.disconnect();
    document.removeEventListener('click', onClick, true);
    requestAnimationFrame(() => setTimeout(() => {
      const took = performance.now() - t0;
      c.querySelector('[data-c="0"]').click();
      res(took);
    }));
  });
  mo.observe(document.body, { childList: true });
  window.__clickArmed = true;
});

// In the page: resolves with the epoch time at which the final status was drawn (after the
// frame that shows it).
const END_PROBE = () => new Promise(res => {
  const pill = document.querySelector('#run-pill');
  const mo = new MutationObserver(() => {
    if (pill.textContent === '运行中') return;
    mo.disconnect();
    requestAnimationFrame(() => setTimeout(() => res(performance.timeOrigin + performance.now())));
  });
  mo.observe(pill, { childList: true, subtree: true, characterData: true });
});

async function main() {
  const srv = await startServer();
  const br = await openBrowser({ width: 1440, height: 900 });
  // The reference stream runs in a browser of its own: pages of one origin in one browser
  // share a renderer, and its flood would slow the measured page down.
  const refBr = await openBrowser({ width: 800, height: 600 });
  try {
    const add = async (name, content) => (await srv.api('/api/scripts', {
      body: { script: { name, file: name.replace(/-/g, '_') + '.sh', os: 'linux' }, content },
    })).id;
    const floodId = await add('bench-flood', flood(LINES));
    const replayId = await add('bench-replay', `seq -f "line %.0f" 1 ${REPLAY}\n`);
    const page = br.ctx.pages()[0] || await br.ctx.newPage();
    const errors = [];
    page.on('pageerror', e => errors.push(e.message));
    await page.goto(srv.base + '/');
    await page.waitForFunction(() => document.querySelector('#metaInfo').textContent.startsWith('v'));

    // Live: clicks during the flood and the end of the run.
    const clicks = [], endPage = [], endRef = [];
    for (let round = 0; round < ROUNDS; round++) {
      const run = await srv.api('/api/runs', { body: { scriptId: floodId, target: 'local' } });
      await page.evaluate(id => openRun(id), run.id);
      const ended = page.evaluate(END_PROBE);
      // The reference follows the same run in the other browser.
      const ref = await refBr.ctx.newPage();
      await ref.goto(srv.base + '/api/meta');
      const refEnd = ref.evaluate(id => new Promise(res => {
        let n = 0;
        const es = new EventSource('/api/runs/' + id + '/stream');
        es.onmessage = () => { n++; };
        es.addEventListener('end', () => { es.close(); res({ at: performance.timeOrigin + performance.now(), n }); });
      }), run.id);
      for (let i = 0; i < CLICKS; i++) {
        const st = await srv.api('/api/runs/' + run.id);
        if (st.status !== 'running') break;
        const took = page.evaluate(CLICK_PROBE);
        await page.waitForFunction(() => window.__clickArmed);
        await page.evaluate(() => { window.__clickArmed = false; });
        // The run may end between the check above and the click: then the button is disabled
        // and the click is not counted.
        try {
          await page.click('#run-cancel', { timeout: 5000 });
        } catch (e) {
          took.catch(() => {});
          if (await page.$eval('#run-cancel', b => b.disabled)) break;
          throw e;
        }
        clicks.push(await took);
        await sleep(150);
      }
      const done = await waitRun(srv, run.id);
      const endAt = new Date(done.endedAt).getTime();
      endPage.push(await ended - endAt);
      const r = await refEnd;
      endRef.push(r.at - endAt);
      await ref.close();
      await page.evaluate(() => closeModal());
    }

    // Replay: the output window of a finished run, from opening to the final status drawn.
    const rrun = await srv.api('/api/runs', { body: { scriptId: replayId, target: 'local' } });
    await waitRun(srv, rrun.id);
    const replayPage = [], replayRef = [];
    for (let round = 0; round < ROUNDS + 1; round++) {
      const took = await page.evaluate(id => new Promise(res => {
        const t0 = performance.now();
        openRun(id);
        const pill = document.querySelector('#run-pill');
        const mo = new MutationObserver(() => {
          if (pill.textContent === '运行中') return;
          mo.disconnect();
          void document.body.offsetHeight;
          requestAnimationFrame(() => setTimeout(() => {
            const lines = document.querySelector('.ov')._ov.lines.length;
            closeModal();
            res({ took: performance.now() - t0, lines });
          }));
        });
        mo.observe(pill, { childList: true, subtree: true, characterData: true });
      }), rrun.id);
      const ref = await page.evaluate(id => new Promise(res => {
        const t0 = performance.now();
        let n = 0;
        const es = new EventSource('/api/runs/' + id + '/stream');
        es.onmessage = () => { n++; };
        es.addEventListener('end', () => {
          es.close();
          requestAnimationFrame(() => setTimeout(() => res({ took: performance.now() - t0, lines: n })));
        });
      }), rrun.id);
      if (took.lines < REPLAY) throw new Error(`the page holds ${took.lines} lines of ${REPLAY}`);
      // The first round warms the caches; it is not counted.
      if (round > 0) { replayPage.push(took.took); replayRef.push(ref.took); }
    }
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));

    console.log(`output window, ${LINES} live lines (${ROUNDS} runs, ${clicks.length} clicks), replay of ${REPLAY} lines (${ROUNDS} rounds)`);
    if (clicks.length) console.log(`click during the flood to confirmation   median ${ms(median(clicks))}  max ${ms(Math.max(...clicks))}  (goal < 100 ms)`);
    else console.log('click during the flood to confirmation   none: the runs ended before the first click');
    console.log(`end shown after the run's end          median ${ms(median(endPage))}  plain stream ${ms(median(endRef))}  (goal < 1000 ms)`);
    console.log(`replay drawn                           median ${ms(median(replayPage))}  plain stream ${ms(median(replayRef))}  (goal < 1000 ms)`);
    console.log(`ratio replay page / plain stream: ${(median(replayPage) / median(replayRef)).toFixed(2)}`);
    console.log(`ratio end page / plain stream: ${(median(endPage) / Math.max(1, median(endRef))).toFixed(2)}`);
    console.log('bench ok');
  } catch (e) {
    console.error(e);
    process.exitCode = 1;
  } finally {
    await refBr.close();
    await br.close();
    await srv.stop();
  }
}

await main();
