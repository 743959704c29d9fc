// Follows the server's stream of record changes (GET /api/events), so that the dashboard, the
// run list and the schedule list show the current state without a manual refresh. The browser
// reconnects by itself after a lost connection; a stream the server refused is opened again
// after a pause. Each (re)connect starts with an event, which reloads what changed meanwhile.
let liveSrc = null;
let liveBusy = false, liveAgain = false;

function followChanges() {
  if (typeof EventSource === 'undefined') return;
  liveSrc = new EventSource('/api/events');
  liveSrc.onmessage = () => liveReload();
  liveSrc.onerror = () => {
    if (liveSrc.readyState !== EventSource.CLOSED) return;
    setTimeout(followChanges, 3000);
  };
}

// One reload at a time; changes that arrive during it are covered by one more afterwards.
async function liveReload() {
  if (liveBusy) { liveAgain = true; return; }
  liveBusy = true;
  try {
    do {
      liveAgain = false;
      try { await loadAll(); } catch (_) { continue; }
      // A box the operator is typing into keeps its text and caret: the view waits for the
      // next change rather than drawing over it.
      const a = document.activeElement;
      const typing = a && a.closest && a.closest('#main') && /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName) && a.type !== 'checkbox';
      if (!typing) render();
    } while (liveAgain);
  } finally {
    liveBusy = false;
  }
}

window.addEventListener('DOMContentLoaded', followChanges);
