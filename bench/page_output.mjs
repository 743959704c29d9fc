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
//
// Every wait is bounded: a step that does not end in time fails the benchmark with its name
// (and what the page showed), and a line on stderr names each step as it begins, so that a
// stuck run says where it stopped instead of holding its caller until the caller's own limit.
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

// How long one step may take: far beyond what a loaded machine needs, well within the
// limit a test runner gives the whole benchmark.
const STEP_MS = 60000;

const sleep = ms => new Promise(r => setTimeout(r, ms));
const say = msg => process.stderr.write(`page_output: ${msg}\n`);

// Resolves like `promise`, or fails naming `what` once `limit` ms passed without an answer.
function bounded(what, promise, limit = STEP_MS) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${limit / 1000} s`)), limit);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
const median = a => {
  const s = [...a].sort((x, y) => x - y);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = v => v.toFixed(1).padStart(8) + ' ms';

// n numbered lines in bursts of 1,000 with short pauses, so that the run lasts a few seconds.
const flood = n => `i=0\nwhile [ $i -lt ${n} ]; do j=$((i+1000)); [ $j -gt ${n} ] && j=${n}; ` +
  'seq -f "line %.0f" $((i+1)) $j; i=$j; sleep 0.05; done\n';

// The run's record once it has ended. The flood's length grows with --lines, so its limit
// does too (callers allow a millisecond a line; a thousand lines take a little over 50 ms on
// an idle machine).
async function waitRun(srv, id, limit = STEP_MS) {
  const deadline = Date.now() + limit;
  for (;;) {
    const r = await bounded(`reading run ${id}`, srv.api('/api/runs/' + id));
    if (r.status !== 'running' && r.status !== 'queued') return r;
    if (Date.now() > deadline) throw new Error(`run ${id} did not end within ${limit / 1000} s (status ${r.status})`);
    await sleep(100);
  }
}

// In the page: arms the timing of the next click, from its input event to the confirmation
// in the document plus the next frame, kept in window.__clickTook; then closes the
// confirmation. window.__clickDisarm drops a probe whose click opened nothing.
const CLICK_PROBE = () => {
  let t0 = 0;
  const onClick = e => { t0 = e.timeStamp; };
  const mo = new MutationObserver(() => {
    const c = document.querySelector('.confirm-bd');
    if (!c) return;
    window.__clickDisarm();
    requestAnimationFrame(() => setTimeout(() => {
      // Set before the confirmation goes: the outcome below always finds one of the two.
      window.__clickTook = performance.now() - t0;
      c.querySelector('[data-c="0"]').click();
    }));
  });
  window.__clickTook = undefined;
  window.__clickDisarm = () => {
    mo.disconnect();
    document.removeEventListener('click', onClick, true);
  };
  document.addEventListener('click', onClick, true);
  mo.observe(document.body, { childList: true });
};

// In the page: what became of the armed click. { took } once the confirmation was timed;
// { ended: true } when the button was disabled by the run's end before the click arrived, so
// that it opened nothing (the click can pass the driver's check of the button and still
// reach it after the end); null while neither is known yet.
const CLICK_OUTCOME = () => {
  if (window.__clickTook !== undefined) return { took: window.__clickTook };
  if (document.querySelector('#run-cancel').disabled && !document.querySelector('.confirm-bd')) return { ended: true };
  return null;
};

// In the page: opens the output window of a run and, in the same task, before any answer of
// the program can change it, watches its status: the epoch time at which the final status
// was drawn (after the frame that shows it) lands in window.__endShownAt. A watch set up
// after the opening could miss the change when the run ends at once.
const OPEN_WATCHING_END = id => {
  window.__endShownAt = 0;
  openRun(id);
  const pill = document.querySelector('#run-pill');
  const mo = new MutationObserver(() => {
    // A run waiting for its turn is not over either.
    if (pill.textContent === '运行中' || pill.textContent === '排队中') return;
    mo.disconnect();
    requestAnimationFrame(() => setTimeout(() => { window.__endShownAt = performance.timeOrigin + performance.now(); }));
  });
  mo.observe(pill, { childList: true, subtree: true, characterData: true });
};

// Why the page did not get on: its status, output and controls, for a failure's message.
async function pageState(page) {
  try {
    return JSON.stringify(await bounded('reading the page', page.evaluate(() => {
      const q = s => document.querySelector(s);
      return {
        status: q('#run-pill') && q('#run-pill').textContent,
        lines: q('.ov') && q('.ov')._ov ? q('.ov')._ov.lines.length : null,
        cancelDisabled: q('#run-cancel') ? q('#run-cancel').disabled : null,
        confirmation: !!q('.confirm-bd'),
        following: !!window._es,
      };
    }), 10000));
  } catch (e) {
    return 'unreadable (' + e.message + ')';
  }
}

// Waits for the page function `fn` to give a truthy value; fails naming `what` and the
// page's state when it does not within the step's time.
async function pageWait(page, what, fn, arg) {
  try {
    return await (await page.waitForFunction(fn, arg, { timeout: STEP_MS })).jsonValue();
  } catch (e) {
    throw new Error(`${what}: ${e.message.split('\n')[0]}; page: ${await pageState(page)}`);
  }
}

async function main() {
  say('starting the program');
  const srv = await startServer();
  let br = null, refBr = null;
  try {
    say('starting the browsers');
    br = await bounded('starting the measured browser', openBrowser({ width: 1440, height: 900 }));
    // The reference stream runs in a browser of its own: pages of one origin in one browser
    // share a renderer, and its flood would slow the measured page down.
    refBr = await bounded('starting the reference browser', openBrowser({ width: 800, height: 600 }));
    const add = async (name, content) => (await bounded(`adding the script ${name}`, srv.api('/api/scripts', {
      body: { script: { name, file: name.replace(/-/g, '_') + '.sh', os: 'linux' }, content },
    }))).id;
    const floodId = await add('bench-flood', flood(LINES));
    const replayId = await add('bench-replay', `seq -f "line %.0f" 1 ${REPLAY}\n`);
    const page = br.ctx.pages()[0] || await bounded('opening a page', br.ctx.newPage());
    page.setDefaultTimeout(STEP_MS);
    const errors = [];
    page.on('pageerror', e => errors.push(e.message));
    say('loading the page');
    await page.goto(srv.base + '/');
    await page.waitForFunction(() => document.querySelector('#metaInfo').textContent.startsWith('v'));
    const floodLimit = STEP_MS + LINES;

    // Live: clicks during the flood and the end of the run.
    const clicks = [], endPage = [], endRef = [];
    for (let round = 0; round < ROUNDS; round++) {
      const tag = `live round ${round + 1}/${ROUNDS}`;
      say(`${tag}: starting the flood`);
      const run = await bounded(`${tag}: starting the flood`, srv.api('/api/runs', { body: { scriptId: floodId, target: 'local' } }));
      await bounded(`${tag}: opening the output window`, page.evaluate(OPEN_WATCHING_END, run.id));
      // The reference follows the same run in the other browser.
      say(`${tag}: following the run in the reference browser`);
      const ref = await bounded(`${tag}: opening the reference page`, refBr.ctx.newPage());
      ref.setDefaultTimeout(STEP_MS);
      await ref.goto(srv.base + '/api/meta');
      const refEnd = ref.evaluate(id => new Promise(res => {
        let n = 0;
        const es = new EventSource('/api/runs/' + id + '/stream');
        es.onmessage = () => { n++; };
        es.addEventListener('end', () => { es.close(); res({ at: performance.timeOrigin + performance.now(), n }); });
      }), run.id);
      refEnd.catch(() => {});  // awaited below; a failure before that must not end the process
      for (let i = 0; i < CLICKS; i++) {
        const st = await bounded(`${tag}: reading the run`, srv.api('/api/runs/' + run.id));
        if (st.status !== 'running') break;
        say(`${tag}: click ${i + 1}/${CLICKS} on the cancel button`);
        await bounded(`${tag}: arming the click probe`, page.evaluate(CLICK_PROBE));
        // The run may end between the check above and the click: then the button is disabled
        // and the click is not counted.
        try {
          await page.click('#run-cancel', { timeout: 5000 });
        } catch (e) {
          await page.evaluate(() => window.__clickDisarm());
          if (await page.$eval('#run-cancel', b => b.disabled)) {
            say(`${tag}: the run ended before the button could be clicked`);
            break;
          }
          throw e;
        }
        const got = await pageWait(page, `${tag}: the confirmation of click ${i + 1}`, CLICK_OUTCOME);
        if (got.ended) {
          say(`${tag}: the run ended before the click reached the button; it opened nothing`);
          await page.evaluate(() => window.__clickDisarm());
          break;
        }
        clicks.push(got.took);
        await sleep(150);
      }
      say(`${tag}: waiting for the run's end`);
      const done = await waitRun(srv, run.id, floodLimit);
      const endAt = new Date(done.endedAt).getTime();
      say(`${tag}: waiting for the page to show the end`);
      endPage.push(await pageWait(page, `${tag}: the final status in the output window (run ${done.status})`,
        () => window.__endShownAt) - endAt);
      say(`${tag}: waiting for the reference stream's end`);
      const r = await bounded(`${tag}: the end event of the reference stream`, refEnd);
      endRef.push(r.at - endAt);
      await bounded(`${tag}: closing the reference page`, ref.close());
      await bounded(`${tag}: closing the output window`, page.evaluate(() => closeModal()));
    }

    // Replay: the output window of a finished run, from opening to the final status drawn.
    say('replay: running the script to replay');
    const rrun = await bounded('replay: starting the run', srv.api('/api/runs', { body: { scriptId: replayId, target: 'local' } }));
    await waitRun(srv, rrun.id, STEP_MS + REPLAY);
    const replayPage = [], replayRef = [];
    for (let round = 0; round < ROUNDS + 1; round++) {
      const tag = `replay round ${round + 1}/${ROUNDS + 1}`;
      say(`${tag}: the output window`);
      const took = await bounded(`${tag}: the output window's final status`, page.evaluate(id => new Promise(res => {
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
      }), rrun.id)).catch(async e => { throw new Error(`${e.message}; page: ${await pageState(page)}`); });
      say(`${tag}: the reference stream`);
      const ref = await bounded(`${tag}: the end event of the reference stream`, page.evaluate(id => new Promise(res => {
        const t0 = performance.now();
        let n = 0;
        const es = new EventSource('/api/runs/' + id + '/stream');
        es.onmessage = () => { n++; };
        es.addEventListener('end', () => {
          es.close();
          requestAnimationFrame(() => setTimeout(() => res({ took: performance.now() - t0, lines: n })));
        });
      }), rrun.id));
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
    console.error('page_output: failed: ' + (e && e.stack || e));
    process.exitCode = 1;
  } finally {
    say('closing');
    for (const [what, close] of [['the reference browser', refBr && refBr.close], ['the measured browser', br && br.close],
      ['the program', srv.stop]]) {
      if (!close) continue;
      try {
        await bounded('closing ' + what, close(), 30000);
      } catch (e) {
        console.error('page_output: ' + e.message);
        process.exitCode = 1;
      }
    }
  }
}

await main();
// A browser that would not close keeps the process alive; its failure is reported above.
process.exit(process.exitCode || 0);
