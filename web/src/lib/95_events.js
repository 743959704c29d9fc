// Follows the server's stream of record changes (GET /api/events), so that the dashboard, the
// run list and the schedule list show the current state without a manual refresh. The browser
// reconnects by itself after a lost connection; a stream the server refused is opened again
// after a pause. Each (re)connect starts with an event, which reloads what changed meanwhile.
let liveSrc = null;
let liveBusy = false, liveAgain = false, liveOpened = false;
// True while a change from the stream redraws the view: views keep what the operator has open.
let liveRedraw = false;

// The lists each view draws from; a change to another list leaves the view as it is, so that
// a run ending somewhere does not redraw the document or host the operator is reading.
const LIVE_DEPS = {
  dash: null, ws: null,
  scripts: ['catalog', 'runs'], docs: ['catalog'], hosts: ['hosts'], services: ['services'],
  sched: ['schedules', 'runs', 'catalog', 'hosts'], runs: ['runs', 'catalog', 'hosts'],
};

function followChanges() {
  if (typeof EventSource === 'undefined') return;
  liveSrc = new EventSource('/api/events');
  liveSrc.onmessage = ev => {
    let list = '';
    try { list = JSON.parse(ev.data).list || ''; } catch (_) { /* an unknown event reloads all */ }
    // The first greeting only says the stream is open: the page has just loaded everything.
    // A greeting after a reconnect reloads what may have changed meanwhile.
    if (list === 'hello' && !liveOpened && loaded) { liveOpened = true; return; }
    liveOpened = true;
    const deps = LIVE_DEPS[view];
    liveReload(!deps || !list || list === 'hello' || list === 'workspace' || deps.includes(list));
  };
  liveSrc.onerror = () => {
    if (liveSrc.readyState !== EventSource.CLOSED) return;
    setTimeout(followChanges, 3000);
  };
}

// One reload at a time; changes that arrive during it are covered by one more afterwards.
let liveDraw = false;
async function liveReload(draw) {
  liveDraw = liveDraw || draw;
  if (liveBusy) { liveAgain = true; return; }
  liveBusy = true;
  try {
    do {
      liveAgain = false;
      const drawNow = liveDraw;
      liveDraw = false;
      try { await loadAll(); } catch (_) { continue; }
      // A box the operator is typing into keeps its text and caret: the view waits for the
      // next change rather than drawing over it.
      const a = document.activeElement;
      const typing = a && a.closest && a.closest('#main') && /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName) && a.type !== 'checkbox';
      if (drawNow && !typing && !pressed()) {
        liveRedraw = true;
        try { render(); } finally { liveRedraw = false; }
      } else if (drawNow) {
        liveDraw = true;
      }
    } while (liveAgain);
  } finally {
    liveBusy = false;
  }
}

// A press (mouse button, finger, pen) holds a redraw back until its release: a button replaced
// between press and release gets no click, and in a busy run list the operator's clicks would
// keep missing. The held redraw follows once the click has been handled. A release the page
// never heard of (the window lost it) holds nothing back for longer than a few seconds.
let pressing = false, pressAt = 0;
function pressed() { return pressing && Date.now() - pressAt < 5000; }
function pressEnded() {
  if (!pressing) return;
  pressing = false;
  if (liveDraw) setTimeout(() => liveReload(false));
}
document.addEventListener('pointerdown', () => { pressing = true; pressAt = Date.now(); }, true);
document.addEventListener('pointerup', pressEnded, true);
document.addEventListener('pointercancel', pressEnded, true);
window.addEventListener('blur', pressEnded);

window.addEventListener('DOMContentLoaded', followChanges);
