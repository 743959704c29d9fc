// Run history, the single-run output window and the batch window.

// The local target as every view names it: "本机 (" plus the label of this machine's system.
// Run records store the target's name as the runner wrote it, which spells the system in
// lower case.
function localLabel() { return '本机 (' + lbl(OSN, meta.localOS) + ')'; }
function runTarget(r) {
  const t = String((r && r.target) || '');
  return /^本机 \(\w+\)$/.test(t) ? localLabel() : t;
}

const RTIME = [['', '全部时间'], ['1h', '最近 1 小时'], ['24h', '最近 24 小时'], ['7d', '最近 7 天'], ['30d', '最近 30 天']];
const RTIME_MS = { '1h': 3600e3, '24h': 86400e3, '7d': 7 * 86400e3, '30d': 30 * 86400e3 };

function runMatches(r, now) {
  if (rfilt.status && r.status !== rfilt.status) return false;
  if (rfilt.script && r.scriptName !== rfilt.script) return false;
  if (rfilt.target && runTarget(r) !== rfilt.target) return false;
  if (rfilt.time) {
    const t = new Date(r.startedAt).getTime();
    if (!(t >= now - RTIME_MS[rfilt.time])) return false;
  }
  return true;
}

function renderRuns(el) {
  const now = Date.now();
  const shown = runs.filter(r => runMatches(r, now));
  const distinct = f => Array.from(new Set(runs.map(f).filter(Boolean))).sort((a, b) => a.localeCompare(b, 'zh-CN'));
  const sel = (key, first, list) => '<select data-chg="rfilt" data-k="' + key + '" class="rf-' + key + '">' +
    opts([['', first]].concat(list), rfilt[key]) + '</select>';
  const bar = '<div class="runs-filt">' +
    sel('status', '全部状态', Object.keys(ST).map(k => [k, ST[k]])) +
    sel('script', '全部脚本', distinct(r => r.scriptName).map(v => [v, v])) +
    sel('target', '全部目标', distinct(runTarget).map(v => [v, v])) +
    sel('time', '全部时间', RTIME.slice(1)) +
    (Object.values(rfilt).some(Boolean) ? '<button class="btn ghost sm" data-act="rfiltClear">清除筛选</button>' : '') + '</div>';
  const rows = shown.map(r => {
    const dur = isZero(r.endedAt) ? '—' : Math.round((new Date(r.endedAt) - new Date(r.startedAt)) / 1000) + 's';
    return '<tr><td class="nw"><span class="t-full">' + esc(fmtTime(r.startedAt)) + '</span><span class="t-short" title="' +
      esc(fmtTime(r.startedAt)) + '">' + esc(fmtShort(r.startedAt)) + '</span></td><td class="rn"><b>' + esc(r.scriptName) + '</b> ' + runBadges(r) + '</td>' +
      '<td class="rt">' + esc(runTarget(r)) + '</td><td class="args ra" title="' + esc(r.args) + '">' + esc(r.args) + '</td>' +
      '<td class="nw">' + pill(r.status, lbl(ST, r.status)) + '</td><td class="nw">' + dur + '</td>' +
      '<td class="nw pin"><div class="rbtns"><button class="btn ghost sm" data-act="openRun" data-id="' + esc(r.id) + '">查看输出</button>' +
      '<button class="btn ghost sm" data-act="rerun" data-id="' + esc(r.id) + '">再次运行</button></div></td></tr>';
  }).join('');
  const body = !runs.length ? empty('暂无执行记录')
    : !shown.length ? bar + empty('没有符合筛选条件的执行记录')
      : bar + '<div class="tbl-wrap"><table class="tbl runs-tbl"><thead><tr><th>时间</th><th>脚本</th><th>目标</th><th class="ra">参数</th><th>状态</th><th>耗时</th><th class="pin"></th></tr></thead><tbody>' + rows + '</tbody></table></div>';
  const count = shown.length === runs.length ? '共 ' + runs.length + ' 条' : '共 ' + shown.length + ' 条（全部 ' + runs.length + ' 条）';
  el.innerHTML = section('执行历史', '<span class="count">' + count + '</span><div class="right"><button class="btn ghost sm" data-act="openLogSearch">在日志中搜索</button>' +
    '<button class="btn ghost sm" data-act="openBatches">批量记录</button><button class="btn ghost sm" data-act="reload">刷新</button></div>', body);
}

// Starts a run again with the script, target, arguments, service and variables of run id.
// Variables the server hides (a masked value) are left out rather than sent back masked.
async function rerun(btn, id) {
  const r = findBy(runs, id);
  if (!r) { toast('执行记录不存在', 'bad'); return; }
  const s = findBy(scripts, r.scriptId);
  if (!s) { toast('脚本已删除，无法再次运行', 'bad'); return; }
  let target = '';
  if (runTarget(r) === localLabel()) target = 'local';
  else {
    const h = hosts.find(x => x.name === r.target && (!r.targetOS || x.os === r.targetOS));
    if (h) target = h.id;
  }
  if (!target) { toast('目标「' + r.target + '」已不存在，无法再次运行', 'bad'); return; }
  const env = {};
  for (const [k, v] of Object.entries(r.env || {})) if (v !== '******') env[k] = v;
  const svc = r.service ? services.find(v => v.name === r.service || v.id === r.service) : null;
  const what = '「' + s.name + '」→ ' + runTarget(r) + (r.args ? '，参数 ' + r.args : '');
  const ok = s.risk === 'destructive'
    ? await askConfirm('确认再次执行高危脚本' + what + '？', { title: '高危脚本执行', ok: '执行' })
    : await askConfirm('再次运行' + what + '？', { title: '再次运行', ok: '运行', danger: false });
  if (!ok) return;
  await busy(btn, '启动中...', async () => {
    let run;
    try {
      run = await api('/api/runs', { method: 'POST', body: { scriptId: s.id, target, args: r.args || '', env, serviceId: svc ? svc.id : '' } });
    } catch (e) { toast('启动失败：' + e.message, 'bad'); return; }
    openRun(run.id);
    reloadFor('runs');
  });
}

function endLabel(d) {
  return lbl(ST, d.status) + ' (退出码 ' + d.exitCode + ')';
}

// A running run is followed through its event stream. A finished one is read from its log in
// one answer: tens of thousands of stream events cost the browser far more than one text.
function openRun(id) {
  const bd = modal('执行输出', '<div class="run-top"><span id="run-pill">' + pill('running', '运行中') + '</span>' +
    '<span class="run-info" id="run-info"></span><span class="spacer"></span>' +
    '<button class="btn danger sm" id="run-cancel" data-act="cancelRun" data-id="' + esc(id) + '">取消执行</button></div>' +
    outView(id, 'run-ov', 'run-out'), true);
  const o = outAttach($('.ov', bd), id);
  const ended = d => {
    $('#run-pill', bd).innerHTML = pill(d.status, endLabel(d));
    $('#run-cancel', bd).disabled = true;
    outEnd(o);
  };
  const follow = () => {
    const es = followRun(id, line => {
      // The first line after the queue's own says the run has left the queue.
      const p = $('#run-pill .pill.queued', bd);
      if (p && !line.startsWith('[排队]')) $('#run-pill', bd).innerHTML = pill('running', '运行中');
      outPush(o, line);
    }, d => {
      if (window._es === es) window._es = null;
      ended(d);
      reloadFor('runs');
    }, () => {
      if (window._es === es) window._es = null;
      lost();
    });
    window._es = es;
  };
  // The stream broke off without its end (the program was restarted, the connection dropped):
  // the run's record tells whether it ended meanwhile, and then its whole log is shown;
  // otherwise the window says so and offers to follow the run again.
  const stopped = () => {
    $('#run-pill', bd).innerHTML = pill('offline', '输出中断') +
      ' <button class="btn ghost sm" data-act="runFollow">重新连接</button>';
  };
  const lost = () => {
    if (!bd.isConnected) return;
    api('/api/runs/' + encodeURIComponent(id)).then(r => {
      if (!bd.isConnected) return;
      if (runOver(r.status)) replay(r, false);
      else stopped();
    }).catch(() => { if (bd.isConnected) stopped(); });
  };
  bd._follow = () => {
    outReset(o);
    $('#run-pill', bd).innerHTML = pill('running', '运行中');
    follow();
  };
  const replay = async (r, orFollow = true) => {
    let text;
    try {
      const res = await fetch(logUrl(id), { credentials: 'omit' });
      if (!res.ok) throw new Error(res.statusText);
      text = await res.text();
    } catch (_) {
      // The stream replays what the program still holds; after a stream that broke off, the
      // end is shown without the log.
      if (bd.isConnected && orFollow) follow();
      else if (bd.isConnected) ended(r);
      return;
    }
    if (!bd.isConnected) return;
    outLoad(o, text);
    ended(r);
  };
  api('/api/runs/' + encodeURIComponent(id)).then(r => {
    if (!bd.isConnected) return;
    let t = (r.scriptName || '') + ' → ' + runTarget(r);
    if (r.service) t += ' · 服务 ' + r.service;
    if (r.args) t += ' · ' + r.args;
    $('#run-info', bd).textContent = t;
    if (r.status === 'queued') $('#run-pill', bd).innerHTML = pill('queued', '排队中');
    if (r.status && r.status !== 'running' && r.status !== 'queued') replay(r);
    else follow();
  }).catch(() => { if (bd.isConnected) follow(); });
}

async function cancelRun(id) {
  const ok = await askConfirm('确认取消本次执行？', { title: '取消执行', ok: '取消执行', danger: false });
  if (!ok) return;
  try {
    await api('/api/runs/' + encodeURIComponent(id) + '/cancel', { method: 'POST' });
    toast('已发送取消');
  } catch (e) { toast(e.message, 'bad'); }
}

// The batch window: one row per target with its status, exit code, duration and last output
// line, read from GET /api/batches/{id} and read again every second until every run has
// ended. One request serves the whole table, however many targets it has: a stream per run
// would soon exceed what a browser opens to one server. A row's "输出" follows that run only.
const BATCH_POLL_MS = 1000;
const runOver = st => st && st !== 'running' && st !== 'queued';

function batchDur(it) {
  if (isZero(it.startedAt) || isZero(it.endedAt)) return '—';
  return Math.round((new Date(it.endedAt) - new Date(it.startedAt)) / 1000) + 's';
}

function batchRow(it, i) {
  let state;
  if (!it.runId) state = pill('failed', '启动失败') + '<span class="dim berr">' + esc(it.error || '') + '</span>';
  else state = pill(it.status || 'running', runOver(it.status) ? endLabel(it) : lbl(ST, it.status || 'running'));
  return '<tr class="brow" data-i="' + i + '"><td class="blabel"><b>' + esc(runTarget({ target: it.targetName || it.target })) + '</b></td>' +
    '<td class="nw bpill">' + state + '</td>' +
    '<td class="nw bcode">' + (runOver(it.status) && it.runId ? esc(String(it.exitCode)) : '—') + '</td>' +
    '<td class="nw bdur">' + (it.runId ? batchDur(it) : '—') + '</td>' +
    '<td class="mono blast" title="' + esc(it.lastLine || '') + '">' + esc(it.lastLine || '') + '</td>' +
    '<td class="nw pin">' + (it.runId
      ? '<button class="btn ghost sm" data-act="batchOut" data-id="' + esc(it.runId) + '">输出</button>' +
        '<button class="btn danger sm" data-act="batchCancel" data-id="' + esc(it.runId) + '"' + (runOver(it.status) ? ' disabled' : '') + '>取消</button>'
      : '') + '</td></tr>';
}

function batchSummary(b) {
  const items = b.items || [];
  const started = items.filter(it => it.runId);
  const done = started.filter(it => runOver(it.status)).length;
  const ok = started.filter(it => it.status === 'success').length;
  const queued = started.filter(it => it.status === 'queued').length;
  return '共 ' + items.length + ' 个目标 · 完成 ' + done + '/' + started.length + ' · 成功 ' + ok + (queued ? ' · 排队 ' + queued : '');
}

// Draws the table, keeping the output boxes the operator opened: a row whose state did not
// change is left alone.
function drawBatch(bd, b) {
  bd._batch = b;
  $('#bsum', bd).textContent = batchSummary(b);
  const body = $('.btbl tbody', bd);
  (b.items || []).forEach((it, i) => {
    const html = batchRow(it, i);
    let row = $('.brow[data-i="' + i + '"]', body);
    if (row && row._html === html) return;
    const tmp = document.createElement('tbody');
    tmp.innerHTML = html;
    const fresh = tmp.firstChild;
    fresh._html = html;
    if (row) row.replaceWith(fresh); else body.appendChild(fresh);
    const out = body.querySelector('.bout[data-i="' + i + '"]');
    if (out) fresh.after(out);
  });
  const failed = (b.items || []).filter(it => !it.runId || it.status === 'failed' || it.status === 'canceled').length;
  const again = $('[data-act="batchRerun"]', bd);
  again.disabled = !failed || !(b.items || []).every(it => !it.runId || runOver(it.status));
  again.textContent = '重新运行失败的目标' + (failed ? ' (' + failed + ')' : '');
  $('[data-act="batchCancelAll"]', bd).disabled = (b.items || []).every(it => !it.runId || runOver(it.status));
}

function openBatch(id) {
  const bd = modal('批量执行', '<div class="run-top"><span class="bsum" id="bsum">加载中…</span><span class="spacer"></span>' +
    '<button class="btn ghost sm" data-act="batchRerun" disabled>重新运行失败的目标</button>' +
    '<button class="btn danger sm" data-act="batchCancelAll" data-id="' + esc(id) + '">取消全部</button></div>' +
    '<div class="tbl-wrap bwrap"><table class="tbl btbl"><thead><tr><th>目标</th><th>状态</th><th>退出码</th><th>耗时</th><th>最后输出</th><th class="pin"></th></tr></thead><tbody></tbody></table></div>', 1000);
  let timer = 0, stopped = false;
  bd._live.push({ close() { stopped = true; clearTimeout(timer); } });
  const load = async () => {
    let b;
    try {
      b = await api('/api/batches/' + encodeURIComponent(id));
    } catch (e) {
      if (!bd.isConnected || stopped) return;
      toast(e.message, 'bad');
      timer = setTimeout(load, BATCH_POLL_MS * 3);
      return;
    }
    if (!bd.isConnected || stopped) return;
    $('.modal-t', bd).textContent = '批量执行：' + (b.scriptName || b.scriptId);
    drawBatch(bd, b);
    if ((b.items || []).some(it => it.runId && !runOver(it.status))) timer = setTimeout(load, BATCH_POLL_MS);
    else reloadFor('runs');
  };
  load();
  return bd;
}

// Starts the script again on the targets whose run failed, was cancelled or never started,
// with the batch's arguments; values the server masks are left out rather than sent masked.
async function batchRerun(btn) {
  const bd = btn.closest('.modal-bd');
  const b = bd && bd._batch;
  if (!b) return;
  const targets = (b.items || []).filter(it => !it.runId || it.status === 'failed' || it.status === 'canceled').map(it => it.target);
  if (!targets.length) return;
  const env = {};
  for (const [k, v] of Object.entries(b.env || {})) if (v !== '******') env[k] = v;
  const ok = await askConfirm('在 ' + targets.length + ' 个失败或已取消的目标上重新运行「' + (b.scriptName || b.scriptId) + '」？', { title: '重新运行失败的目标', ok: '重新运行', danger: false });
  if (!ok) return;
  await busy(btn, '启动中...', async () => {
    let nb;
    try {
      nb = await api('/api/batches', { method: 'POST', body: { scriptId: b.scriptId, targets, args: b.args || '', env, serviceId: b.serviceId || '', timeoutSec: b.timeoutSec || 0 } });
    } catch (e) { toast('启动失败：' + e.message, 'bad'); return; }
    openBatch(nb.id);
    reloadFor('runs');
  });
}

async function batchCancelAll(btn) {
  const ok = await askConfirm('取消全部运行中的执行？', { title: '批量取消', ok: '全部取消', danger: false });
  if (!ok) return;
  try {
    const r = await api('/api/batches/' + encodeURIComponent(btn.dataset.id) + '/cancel', { method: 'POST' });
    toast('已取消 ' + r.canceled + ' 个执行');
  } catch (e) { toast(e.message, 'bad'); }
}

// The list of batches, newest first, with their counts by status.
async function openBatches() {
  let list;
  try { list = await api('/api/batches'); } catch (e) { toast(e.message, 'bad'); return; }
  const counts = c => Object.keys(c || {}).map(k => pill(k, lbl(ST, k) + ' ' + c[k])).join(' ');
  const rows = list.map(b => '<tr><td class="nw">' + esc(fmtTime(b.createdAt)) + '</td><td><b>' + esc(b.scriptName || b.scriptId) + '</b></td>' +
    '<td class="nw">' + (b.targets || []).length + '</td><td>' + counts(b.counts) + '</td>' +
    '<td class="nw pin"><button class="btn ghost sm" data-act="openBatch" data-id="' + esc(b.id) + '">查看</button></td></tr>').join('');
  modal('批量执行记录', list.length
    ? '<div class="tbl-wrap"><table class="tbl blist"><thead><tr><th>时间</th><th>脚本</th><th>目标数</th><th>状态</th><th class="pin"></th></tr></thead><tbody>' + rows + '</tbody></table></div>'
    : empty('暂无批量执行记录'), 900);
}

// Search in the logs of every run in the history (GET /api/runs/search).
function openLogSearch() {
  const bd = modal('在日志中搜索', '<div class="run-top"><input id="ls-q" class="wide" placeholder="要查找的文字（不区分大小写）">' +
    '<button class="btn" data-act="logSearch">搜索</button></div><div id="ls-res"></div>', 1000);
  const q = $('#ls-q', bd);
  q.addEventListener('keydown', e => { if (e.key === 'Enter') { e.preventDefault(); logSearch(); } });
  q.focus();
}

function markAll(text, q) {
  const low = text.toLowerCase(), nq = q.toLowerCase();
  let h = '', at = 0;
  for (let i = low.indexOf(nq); i >= 0 && nq; i = low.indexOf(nq, at)) {
    h += esc(text.slice(at, i)) + '<mark>' + esc(text.slice(i, i + q.length)) + '</mark>';
    at = i + q.length;
  }
  return h + esc(text.slice(at));
}

async function logSearch() {
  const q = $('#ls-q').value;
  const box = $('#ls-res');
  if (!q.trim()) { toast('请输入要搜索的内容', 'bad'); return; }
  box.innerHTML = '<div class="dim">搜索中…</div>';
  let r;
  try { r = await api('/api/runs/search?q=' + encodeURIComponent(q)); } catch (e) { box.innerHTML = ''; toast(e.message, 'bad'); return; }
  if (!$('#ls-res')) return;
  const head = '<div class="dim ls-sum">' + (r.truncated ? '匹配过多，仅显示前 ' + r.matches.length + ' 条' : '共 ' + r.matches.length + ' 条匹配') +
    '（搜索了 ' + r.runs + ' 次执行的日志）</div>';
  box.innerHTML = !r.matches.length ? empty('没有找到「' + q + '」') : head + '<div class="tbl-wrap"><table class="tbl ls-tbl"><thead><tr><th>脚本</th><th>目标</th><th>行</th><th>内容</th><th class="pin"></th></tr></thead><tbody>' +
    r.matches.map(m => '<tr><td class="nw"><b>' + esc(m.scriptName) + '</b></td><td class="nw">' + esc(runTarget(m)) + '</td><td class="nw">' + m.line + '</td>' +
      '<td class="mono ls-text">' + markAll(m.text, q) + '</td><td class="nw pin"><button class="btn ghost sm" data-act="openRun" data-id="' + esc(m.runId) + '">查看输出</button></td></tr>').join('') +
    '</tbody></table></div>';
}

Object.assign(CHG, {
  rfilt: el => { rfilt[el.dataset.k] = el.value; render(); },
});
Object.assign(ACT, {
  reload: () => refresh(),
  rerun: el => rerun(el, el.dataset.id),
  rfiltClear: () => { rfilt = { status: '', script: '', target: '', time: '' }; render(); },
  cancelRun: el => cancelRun(el.dataset.id),
  runFollow: el => { const bd = el.closest('.modal-bd'); if (bd && bd._follow) bd._follow(); },
  // A row's output box under it, following that run (a finished run replays its log).
  batchOut: el => {
    const row = el.closest('.brow');
    const bd = el.closest('.modal-bd');
    let out = row.parentNode.querySelector('.bout[data-i="' + row.dataset.i + '"]');
    if (out) {
      // A hidden box cannot be scrolled: it catches up with the bottom once shown.
      if (!out.classList.toggle('hide')) outSchedule($('.ov', out)._ov);
      return;
    }
    out = document.createElement('tr');
    out.className = 'bout';
    out.dataset.i = row.dataset.i;
    out.innerHTML = '<td colspan="6">' + outView(el.dataset.id) + '</td>';
    row.after(out);
    const o = outAttach($('.ov', out), el.dataset.id);
    bd._live.push(followRun(el.dataset.id, line => outPush(o, line), () => outEnd(o)));
  },
  openBatch: el => openBatch(el.dataset.id),
  openBatches: () => openBatches(),
  openLogSearch: () => openLogSearch(),
  logSearch: () => logSearch(),
  batchRerun: el => batchRerun(el),
  batchCancel: async el => {
    try {
      await api('/api/runs/' + encodeURIComponent(el.dataset.id) + '/cancel', { method: 'POST' });
      toast('已发送取消');
    } catch (e) { toast(e.message, 'bad'); }
  },
  batchCancelAll: el => batchCancelAll(el),
});
