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
  el.innerHTML = section('执行历史', '<span class="count">' + count + '</span><div class="right"><button class="btn ghost sm" data-act="reload">刷新</button></div>', body);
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
    const es = followRun(id, line => outPush(o, line), d => {
      if (window._es === es) window._es = null;
      ended(d);
      reloadFor('runs');
    }, () => { if (window._es === es) window._es = null; });
    window._es = es;
  };
  const replay = async r => {
    let text;
    try {
      const res = await fetch(logUrl(id), { credentials: 'omit' });
      if (!res.ok) throw new Error(res.statusText);
      text = await res.text();
    } catch (_) {
      if (bd.isConnected) follow();  // the stream replays what the program still holds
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
    if (r.status && r.status !== 'running') replay(r);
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

// results: [{label, run}|{label, error}] in start order.
function openBatch(name, results) {
  const started = results.filter(r => r.run);
  const st = { done: 0, ok: 0 };
  const rows = results.map((r, i) => '<div class="brow" data-i="' + i + '"><div class="brow-h"><b class="blabel">' + esc(r.label) + '</b>' +
    (r.run
      ? '<span class="bpill">' + pill('running', '运行中') + '</span><span class="spacer"></span>' +
        '<button class="btn ghost sm" data-act="batchOut">输出</button>' +
        '<button class="btn danger sm" data-act="batchCancel" data-id="' + esc(r.run.id) + '">取消</button>'
      : pill('failed', '启动失败') + '<span class="dim berr">' + esc(r.error) + '</span>') +
    '</div>' + (r.run ? '<div class="bout hide">' + outView(r.run.id) + '</div>' : '') + '</div>').join('');
  const bd = modal('批量执行：' + name, '<div class="run-top"><span class="bsum" id="bsum"></span><span class="spacer"></span>' +
    '<button class="btn danger sm" data-act="batchCancelAll">全部取消</button></div><div class="brows">' + rows + '</div>', 900);
  const sum = () => {
    $('#bsum', bd).textContent = '共 ' + results.length + ' 个目标 · 完成 ' + st.done + '/' + started.length + ' · 成功 ' + st.ok;
  };
  sum();
  bd._runs = started.map(r => r.run.id);
  results.forEach((r, i) => {
    if (!r.run) return;
    const row = $('.brow[data-i="' + i + '"]', bd);
    const o = outAttach($('.bout .ov', row), r.run.id);
    bd._live.push(followRun(r.run.id, line => outPush(o, line), d => {
      outEnd(o);
      $('.bpill', row).innerHTML = pill(d.status, endLabel(d));
      $('[data-act="batchCancel"]', row).disabled = true;
      st.done++;
      if (d.status === 'success') st.ok++;
      sum();
      reloadFor('runs');
    }));
  });
}

async function batchCancelAll(btn) {
  const ok = await askConfirm('取消全部运行中的执行？', { title: '批量取消', ok: '全部取消', danger: false });
  if (!ok) return;
  const bd = btn.closest('.modal-bd');
  for (const id of bd._runs || []) {
    try { await api('/api/runs/' + encodeURIComponent(id) + '/cancel', { method: 'POST' }); } catch (_) { /* finished runs refuse */ }
  }
}

Object.assign(CHG, {
  rfilt: el => { rfilt[el.dataset.k] = el.value; render(); },
});
Object.assign(ACT, {
  reload: () => refresh(),
  rerun: el => rerun(el, el.dataset.id),
  rfiltClear: () => { rfilt = { status: '', script: '', target: '', time: '' }; render(); },
  cancelRun: el => cancelRun(el.dataset.id),
  batchOut: el => {
    const b = el.closest('.brow').querySelector('.bout');
    // A hidden box cannot be scrolled: it catches up with the bottom once shown.
    if (!b.classList.toggle('hide')) outSchedule(b.querySelector('.ov')._ov);
  },
  batchCancel: async el => {
    try {
      await api('/api/runs/' + encodeURIComponent(el.dataset.id) + '/cancel', { method: 'POST' });
      toast('已发送取消');
    } catch (e) { toast(e.message, 'bad'); }
  },
  batchCancelAll: el => batchCancelAll(el),
});
