// Run history, the single-run output window and the batch window.

function renderRuns(el) {
  const rows = runs.map(r => {
    const dur = isZero(r.endedAt) ? '—' : Math.round((new Date(r.endedAt) - new Date(r.startedAt)) / 1000) + 's';
    return '<tr><td class="nw">' + esc(fmtTime(r.startedAt)) + '</td><td><b>' + esc(r.scriptName) + '</b> ' + runBadges(r) + '</td>' +
      '<td>' + esc(r.target) + '</td><td class="args" title="' + esc(r.args) + '">' + esc(r.args) + '</td>' +
      '<td>' + pill(r.status, lbl(ST, r.status)) + '</td><td class="nw">' + dur + '</td>' +
      '<td class="nw"><button class="btn ghost sm" data-act="openRun" data-id="' + esc(r.id) + '">查看输出</button></td></tr>';
  }).join('');
  const body = runs.length
    ? '<div class="tbl-wrap"><table class="tbl"><thead><tr><th>时间</th><th>脚本</th><th>目标</th><th>参数</th><th>状态</th><th>耗时</th><th></th></tr></thead><tbody>' + rows + '</tbody></table></div>'
    : empty('暂无执行记录');
  el.innerHTML = section('执行历史', '<span class="count">共 ' + runs.length + ' 条</span><div class="right"><button class="btn ghost sm" data-act="reload">刷新</button></div>', body);
}

// Appends a line to an output box, following the bottom only while the operator is
// within 30 px of it.
function appendLine(box, line) {
  const follow = box.scrollHeight - box.scrollTop - box.clientHeight <= 30;
  box.appendChild(document.createTextNode(line + '\n'));
  if (follow) box.scrollTop = box.scrollHeight;
}

function endLabel(d) {
  return lbl(ST, d.status) + ' (退出码 ' + d.exitCode + ')';
}
function parseEnd(ev) {
  try { return JSON.parse(ev.data) || {}; } catch (_) { return {}; }
}

function openRun(id) {
  const bd = modal('执行输出', '<div class="run-top"><span id="run-pill">' + pill('running', '运行中') + '</span>' +
    '<span class="run-info" id="run-info"></span><span class="spacer"></span>' +
    '<button class="btn danger sm" id="run-cancel" data-act="cancelRun" data-id="' + esc(id) + '">取消执行</button></div>' +
    '<pre class="outbox" id="run-out"></pre>', true);
  api('/api/runs/' + encodeURIComponent(id)).then(r => {
    const info = $('#run-info', bd);
    if (!info) return;
    let t = (r.scriptName || '') + ' → ' + (r.target || '');
    if (r.service) t += ' · 服务 ' + r.service;
    t += ' · ' + (r.args || '');
    info.textContent = t;
  }).catch(() => { /* the stream still shows what there is */ });
  const box = $('#run-out', bd);
  const es = new EventSource('/api/runs/' + encodeURIComponent(id) + '/stream');
  window._es = es;
  es.onmessage = ev => appendLine(box, ev.data);
  es.addEventListener('end', ev => {
    const d = parseEnd(ev);
    $('#run-pill', bd).innerHTML = pill(d.status, endLabel(d));
    $('#run-cancel', bd).disabled = true;
    es.close();
    if (window._es === es) window._es = null;
    reloadFor('runs');
  });
  es.onerror = () => { es.close(); if (window._es === es) window._es = null; };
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
    '</div>' + (r.run ? '<pre class="outbox bout hide"></pre>' : '') + '</div>').join('');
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
    const box = $('.bout', row);
    const es = new EventSource('/api/runs/' + encodeURIComponent(r.run.id) + '/stream');
    bd._live.push(es);
    es.onmessage = ev => appendLine(box, ev.data);
    es.addEventListener('end', ev => {
      const d = parseEnd(ev);
      $('.bpill', row).innerHTML = pill(d.status, endLabel(d));
      $('[data-act="batchCancel"]', row).disabled = true;
      es.close();
      st.done++;
      if (d.status === 'success') st.ok++;
      sum();
      reloadFor('runs');
    });
    es.onerror = () => es.close();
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

Object.assign(ACT, {
  reload: () => refresh(),
  cancelRun: el => cancelRun(el.dataset.id),
  batchOut: el => el.closest('.brow').querySelector('.bout').classList.toggle('hide'),
  batchCancel: async el => {
    try {
      await api('/api/runs/' + encodeURIComponent(el.dataset.id) + '/cancel', { method: 'POST' });
      toast('已发送取消');
    } catch (e) { toast(e.message, 'bad'); }
  },
  batchCancelAll: el => batchCancelAll(el),
});
