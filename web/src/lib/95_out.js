// The output viewer of a run, used by the output window and by every row of the batch
// window. A run can print far faster than a page can lay text out, so lines are gathered
// and drawn once per animation frame, the document holds only the newest OUT_WIN lines
// (the page keeps more for the find box; the full log is one click away), and following
// the bottom reads the layout once per frame, never once per line.

const OUT_WIN = 3000;          // lines drawn in the document at most
const OUT_KEEP = 200000;       // lines the page keeps for find and copy
const OUT_REPLAY_CAP = 50000;  // the server replays at most this many lines of a run

// Follows a run's event stream: onLine(text) for every output line, onEnd(fields) once at
// its end event, onFail() when the stream breaks off without one. Read with fetch rather than
// EventSource: a chatty run sends tens of thousands of lines a second, and one browser event
// per line leaves no time for drawing or clicks; here one network chunk, however many lines
// it holds, is one task. The page never reconnects. Yields { close() }.
function followRun(runId, onLine, onEnd, onFail) {
  const ctl = new AbortController();
  let closed = false;
  (async () => {
    let ended = false;
    try {
      const res = await fetch('/api/runs/' + encodeURIComponent(runId) + '/stream', { credentials: 'omit', signal: ctl.signal });
      if (!res.ok || !res.body) throw new Error(res.statusText);
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let buf = '', type = '', data = [];
      for (;;) {
        const { value, done } = await reader.read();
        buf += done ? dec.decode() : dec.decode(value, { stream: true });
        let at = 0;
        for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n', at)) {
          let line = buf.slice(at, nl);
          at = nl + 1;
          if (line.endsWith('\r')) line = line.slice(0, -1);
          if (line === '') {
            if (type === 'end') {
              ended = true;
              let d = {};
              try { d = JSON.parse(data.join('\n')) || {}; } catch (_) { d = {}; }
              ctl.abort();
              if (!closed) onEnd(d);
              return;
            }
            if (data.length && !closed) onLine(data.join('\n'));
            type = '';
            data = [];
          } else if (line.startsWith('data:')) {
            data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
          } else if (line.startsWith('event:')) {
            type = line.slice(6).trim();
          }
        }
        buf = buf.slice(at);
        if (done) break;
      }
    } catch (_) { /* a broken or closed stream: below */ }
    if (!ended && !closed && onFail) onFail();
  })();
  return { close() { closed = true; ctl.abort(); } };
}

function logUrl(runId) { return '/api/runs/' + encodeURIComponent(runId) + '/log'; }

// The markup of one viewer; outAttach brings it to life once it is in the document.
function outView(runId, cls, boxId) {
  return '<div class="ov ' + (cls || '') + '">' +
    '<div class="ov-bar">' +
    '<input class="ov-q" type="search" data-inp="ovFind" placeholder="查找输出" title="Enter 下一个 · Shift+Enter 上一个">' +
    '<span class="ov-n dim"></span>' +
    '<button class="btn ghost sm ov-nav" data-act="ovPrev" title="上一个匹配">↑</button>' +
    '<button class="btn ghost sm ov-nav" data-act="ovNext" title="下一个匹配">↓</button>' +
    '<label class="ov-opt" title="默认不区分大小写"><input type="checkbox" class="ov-case" data-chg="ovCase">区分大小写</label>' +
    '<span class="spacer"></span>' +
    '<label class="ov-opt"><input type="checkbox" class="ov-wrap" data-chg="ovWrap" checked>自动换行</label>' +
    '<label class="ov-opt"><input type="checkbox" class="ov-follow" data-chg="ovFollow" checked>跟随输出</label>' +
    '<button class="btn ghost sm" data-act="ovCopy">复制</button>' +
    '<a class="btn ghost sm" href="' + esc(logUrl(runId)) + '" download="run-' + esc(runId) + '.log">下载完整日志</a>' +
    '</div><div class="ov-note hide"></div><pre class="outbox"' + (boxId ? ' id="' + boxId + '"' : '') + '></pre></div>';
}

function outAttach(root, runId) {
  const o = {
    root, runId, box: $('.outbox', root),
    lines: [], dropped: 0,    // lines[i] is line dropped + i of the run as the page received it
    domStart: 0, domEnd: 0,   // the lines drawn in the document
    chunks: [],               // drawn pieces, oldest first: { node, n }
    frame: 0, follow: true, ended: false, full: false, skipScroll: false,
    q: '', matchCase: false, matches: [], cur: -1,
  };
  root._ov = o;
  o.box.addEventListener('scroll', () => {
    if (o.skipScroll) { o.skipScroll = false; return; }
    const atBottom = o.box.scrollHeight - o.box.scrollTop - o.box.clientHeight <= 30;
    if (atBottom !== o.follow) outFollow(o, atBottom);
  });
  return o;
}

function outTotal(o) { return o.dropped + o.lines.length; }
function outSchedule(o) {
  if (!o.frame) o.frame = requestAnimationFrame(() => { o.frame = 0; outFlush(o); });
}

function outPush(o, line) {
  o.lines.push(line);
  if (o.q) outMatchLine(o, outTotal(o) - 1);
  if (o.lines.length > OUT_KEEP + OUT_KEEP / 10) outDropFront(o, OUT_KEEP / 10);
  outSchedule(o);
}

// Forgets the n oldest lines the page keeps (they stay in the full log).
function outDropFront(o, n) {
  o.lines.splice(0, n);
  o.dropped += n;
  let k = 0;
  while (k < o.matches.length && o.matches[k] < o.dropped) k++;
  if (k) { o.matches.splice(0, k); o.cur = Math.max(-1, o.cur - k); }
}

// Empties the viewer for a fresh follow of its run.
function outReset(o) {
  o.lines = [];
  o.dropped = 0;
  o.matches = [];
  o.cur = -1;
  o.ended = o.full = false;
  outDraw(o, 0, 0);
  outNote(o);
  outCount(o);
}

// Fills the viewer with a whole log (a finished run), keeping its last OUT_KEEP lines; what
// was drawn before (lines of a stream that broke off) gives way to it.
function outLoad(o, text) {
  o.box.textContent = '';
  o.chunks = [];
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  o.dropped = Math.max(0, lines.length - OUT_KEEP);
  o.lines = o.dropped ? lines.slice(o.dropped) : lines;
  o.full = o.dropped === 0;
  o.domStart = o.domEnd = o.dropped;
  o.matches = [];
  if (o.q) for (let k = o.dropped; k < outTotal(o); k++) outMatchLine(o, k);
  outSchedule(o);
}

// The end is drawn at once, so that the last lines and the final status show together.
function outEnd(o) {
  o.ended = true;
  if (o.frame) cancelAnimationFrame(o.frame);
  o.frame = 0;
  outFlush(o);
}

// Draws what arrived since the last frame. A viewer whose operator scrolled up keeps its
// place: lines are added below (up to twice OUT_WIN in all, never removed above) until they
// come back to the bottom.
function outFlush(o) {
  const total = outTotal(o);
  if (!o.follow && o.domEnd >= o.dropped && o.domEnd < total && o.domEnd - o.domStart < 2 * OUT_WIN) {
    outAppend(o, o.domEnd, Math.min(total, o.domStart + 2 * OUT_WIN));
  }
  if (o.follow) {
    if (total - o.domEnd > OUT_WIN || o.domEnd < o.dropped) {
      outDraw(o, Math.max(o.dropped, total - OUT_WIN), total);
    } else {
      outAppend(o, o.domEnd, total);
      while (o.chunks.length > 1 && o.domEnd - o.domStart - o.chunks[0].n >= OUT_WIN) {
        const c = o.chunks.shift();
        c.node.remove();
        o.domStart += c.n;
      }
    }
    o.box.scrollTop = o.box.scrollHeight;
  }
  outNote(o);
  outCount(o);
}

function outText(o, from, to) {
  return o.lines.slice(from - o.dropped, to - o.dropped).join('\n') + '\n';
}

// Replaces the drawn lines by lines from..to.
function outDraw(o, from, to) {
  o.box.textContent = '';
  o.chunks = [];
  o.domStart = o.domEnd = from;
  outAppend(o, from, to);
}

// Adds lines from..to below the drawn ones, in pieces of at most OUT_PIECE lines so that the
// oldest can later be removed a piece at a time.
const OUT_PIECE = 500;
function outAppend(o, from, to) {
  for (let a = from; a < to; a += OUT_PIECE) {
    const b = Math.min(to, a + OUT_PIECE);
    const node = document.createElement('span');
    if (o.q) node.innerHTML = outMarked(o, a, b);
    else node.textContent = outText(o, a, b);
    o.box.appendChild(node);
    o.chunks.push({ node, n: b - a });
  }
  if (to > from) o.domEnd = to;
}

// Where the search text occurs in a line: the starts of non-overlapping occurrences.
function outFindIn(o, line) {
  const hay = o.matchCase ? line : line.toLowerCase();
  const needle = o.matchCase ? o.q : o.q.toLowerCase();
  const at = [];
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) at.push(i);
  return at;
}
function outMatchLine(o, k) {
  for (let n = outFindIn(o, o.lines[k - o.dropped]).length; n > 0; n--) o.matches.push(k);
}

// Lines from..to as markup with every occurrence marked; each mark carries its number in
// the list of matches so that next and previous can find it.
function outMarked(o, from, to) {
  let lo = 0, hi = o.matches.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (o.matches[mid] < from) lo = mid + 1; else hi = mid; }
  let m = lo;
  let h = '';
  for (let k = from; k < to; k++) {
    const line = o.lines[k - o.dropped];
    const at = outFindIn(o, line);
    let last = 0;
    for (const i of at) {
      h += esc(line.slice(last, i)) + '<mark data-m="' + m + '"' + (m === o.cur ? ' class="cur"' : '') + '>' +
        esc(line.slice(i, i + o.q.length)) + '</mark>';
      last = i + o.q.length;
      m++;
    }
    h += esc(line.slice(last)) + '\n';
  }
  return h;
}

function outNote(o) {
  const note = $('.ov-note', o.root);
  const total = outTotal(o);
  const link = ' <a href="' + esc(logUrl(o.runId)) + '" target="_blank" rel="noopener">查看完整日志</a>';
  let h = '';
  if (o.ended && !o.full && total === OUT_REPLAY_CAP) {
    h = '回放已达上限 ' + OUT_REPLAY_CAP + ' 行，之后的输出只在完整日志中。' + link;
  } else if (o.domStart > 0 && o.domEnd === total) {
    h = '只显示最近 ' + (o.domEnd - o.domStart) + ' 行（本页已收到 ' + total + ' 行）。' + link;
  } else if (o.domStart > 0 || o.domEnd < total) {
    h = '显示第 ' + (o.domStart + 1) + '–' + o.domEnd + ' 行（本页已收到 ' + total + ' 行）。' + link;
  }
  if (note.dataset.h !== h) {
    note.dataset.h = h;
    note.innerHTML = h;
    note.classList.toggle('hide', !h);
  }
}

function outCount(o) {
  const n = $('.ov-n', o.root);
  n.textContent = !o.q ? '' : o.matches.length ? (o.cur + 1) + '/' + o.matches.length : '无匹配';
}

function outFollow(o, on) {
  o.follow = on;
  $('.ov-follow', o.root).checked = on;
  if (on) outSchedule(o);
}

// A new search text or case rule: marks every occurrence in what the page keeps. A finished
// run of which the page holds only part is searched in its full log.
async function outSearch(o) {
  const q = $('.ov-q', o.root).value;
  o.matchCase = $('.ov-case', o.root).checked;
  if (q && o.ended && !o.full && (o.dropped > 0 || outTotal(o) === OUT_REPLAY_CAP)) {
    o.full = true;
    try {
      const res = await fetch(logUrl(o.runId), { credentials: 'omit' });
      if (!res.ok) throw new Error(res.statusText);
      const lines = (await res.text()).split('\n');
      if (lines.length && lines[lines.length - 1] === '') lines.pop();
      o.lines = lines;
      o.dropped = 0;
      o.domStart = o.domEnd = 0;
    } catch (e) {
      o.full = false;
      toast('读取完整日志失败：' + e.message, 'bad');
    }
    if ($('.ov-q', o.root).value !== q) return;  // a later keystroke searches again
  }
  o.q = q;
  o.matches = [];
  o.cur = -1;
  if (q) for (let k = o.dropped; k < outTotal(o); k++) outMatchLine(o, k);
  const total = outTotal(o);
  const from = Math.max(o.dropped, Math.min(o.domStart, total - OUT_WIN));
  outDraw(o, from, o.follow || o.domEnd > total || o.domEnd <= from ? total : Math.min(total, Math.max(o.domEnd, from + 1)));
  if (o.matches.length) outGo(o, 0);
  outNote(o);
  outCount(o);
}

// Shows match i: marks it current and scrolls it into view, drawing the lines around it
// first when it is not drawn.
function outGo(o, i) {
  const n = o.matches.length;
  if (!n) return;
  o.cur = ((i % n) + n) % n;
  const k = o.matches[o.cur];
  if (k < o.domStart || k >= o.domEnd) {
    o.follow = false;
    $('.ov-follow', o.root).checked = false;
    const from = Math.max(o.dropped, Math.min(k - OUT_WIN / 2, outTotal(o) - OUT_WIN));
    outDraw(o, from, Math.min(outTotal(o), from + OUT_WIN));
  }
  for (const m of $$('mark.cur', o.box)) m.classList.remove('cur');
  const mark = $('mark[data-m="' + o.cur + '"]', o.box);
  if (mark) {
    mark.classList.add('cur');
    const top = mark.offsetTop - o.box.clientHeight / 2;
    if (o.follow && o.box.scrollHeight - top - o.box.clientHeight > 30) outFollow(o, false);
    // The jump is not the operator scrolling: its scroll event must not switch following on.
    const was = o.box.scrollTop;
    o.box.scrollTop = Math.max(0, top);
    if (o.box.scrollTop !== was) o.skipScroll = true;
  }
  outNote(o);
  outCount(o);
}

async function outCopy(o) {
  const text = o.lines.join('\n');
  try {
    await navigator.clipboard.writeText(text);
  } catch (_) {
    // Without the clipboard interface (or its permission) a selected text area still copies.
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    if (!ok) { toast('复制失败，请改用「下载完整日志」', 'bad'); return; }
  }
  toast('已复制 ' + o.lines.length + ' 行', 'ok');
}

function ovOf(el) { return el.closest('.ov')._ov; }
Object.assign(ACT, {
  ovPrev: el => outGo(ovOf(el), ovOf(el).cur - 1),
  ovNext: el => outGo(ovOf(el), ovOf(el).cur + 1),
  ovCopy: el => outCopy(ovOf(el)),
});
Object.assign(CHG, {
  ovCase: el => outSearch(ovOf(el)),
  ovWrap: el => ovOf(el).box.classList.toggle('nowrap', !el.checked),
  ovFollow: el => outFollow(ovOf(el), el.checked),
});
Object.assign(INP, {
  ovFind: el => outSearch(ovOf(el)),
});
document.addEventListener('keydown', e => {
  if (e.key !== 'Enter' || !e.target.classList || !e.target.classList.contains('ov-q')) return;
  e.preventDefault();
  e.stopPropagation();
  const o = ovOf(e.target);
  outGo(o, o.cur + (e.shiftKey ? -1 : 1));
});
