// Dashboard: key figures, the seven-day chart, app distribution, latest runs, quick actions.

// Per-day counts of finished runs for the last seven local days (day 6 is today).
function weekBuckets(now) {
  const t0 = new Date(now || Date.now());
  t0.setHours(0, 0, 0, 0);
  const days = [];
  for (let i = 0; i < 7; i++) {
    const start = t0.getTime() - (6 - i) * 86400000;
    days.push({ start, success: 0, failed: 0, canceled: 0 });
  }
  for (const r of runs) {
    if (r.status === 'running' || r.status === 'queued' || isZero(r.startedAt)) continue;
    const t = new Date(r.startedAt).getTime();
    for (const d of days) {
      if (t >= d.start && t < d.start + 86400000) {
        if (d[r.status] !== undefined) d[r.status]++;
        break;
      }
    }
  }
  return days;
}

// Runs executing and runs waiting for a free slot, as the history holds them.
function runLoad() {
  const n = st => runs.filter(r => r.status === st).length;
  const q = n('queued');
  return '<span class="count dash-load">运行中 ' + n('running') + ' · <span class="dash-queued' + (q ? ' on' : '') + '">排队 ' + q + '</span></span>';
}

function barChart(days) {
  const tot = d => d.success + d.failed + d.canceled;
  const max = Math.max(1, ...days.map(tot));
  const y = v => 178 - v / max * 166;
  const slot = (630 - 36) / 7;
  let g = '';
  const ticks = max <= 4 ? Array.from({ length: max + 1 }, (_, i) => i) : [0, Math.round(max / 2), max];
  for (const t of ticks) {
    g += '<line x1="36" x2="630" y1="' + y(t) + '" y2="' + y(t) + '" stroke="#223050" stroke-width="1"' + (t ? ' stroke-dasharray="3 4"' : '') + '/>' +
      '<text x="30" y="' + (y(t) + 4) + '" text-anchor="end" class="ax">' + t + '</text>';
  }
  days.forEach((d, i) => {
    const x = 36 + slot * i + (slot - 42) / 2;
    const dt = new Date(d.start);
    const md = (dt.getMonth() + 1) + '/' + dt.getDate();
    let base = 178;
    if (!tot(d)) {
      g += '<rect x="' + x + '" y="176" width="42" height="2" rx="1" fill="#3a4a6e"><title>' + md + ' 无执行</title></rect>';
    }
    for (const [k, c, l] of [['success', '#3ecf8e', '成功'], ['failed', '#ff6b6b', '失败'], ['canceled', '#f5b83d', '取消']]) {
      if (!d[k]) continue;
      const h = d[k] / max * 166;
      base -= h;
      g += '<rect class="bar" x="' + x + '" y="' + base + '" width="42" height="' + h + '" fill="' + c + '"><title>' + md + ' ' + l + ' ' + d[k] + '</title></rect>';
    }
    const last = i === 6;
    g += '<text x="' + (x + 21) + '" y="198" text-anchor="middle" class="' + (last ? 'ax today' : 'ax') + '">' + (last ? '今天' : md) + '</text>';
  });
  return '<svg class="bars" viewBox="0 0 640 212" preserveAspectRatio="xMidYMid meet">' + g + '</svg>';
}

function ringChart() {
  const counts = [];
  for (const s of scripts) {
    const e = counts.find(c => c.app === s.app);
    if (e) e.n++; else counts.push({ app: s.app, n: 1 });
  }
  counts.sort((a, b) => b.n - a.n);
  const total = scripts.length;
  const C = 2 * Math.PI * 52;
  const gap = counts.length > 1 ? 1.5 : 0;
  let off = 0, segs = '';
  counts.forEach((c, i) => {
    c.color = APPC[c.app] || EXTRA[i % 6];
    const full = c.n / total * C;
    const len = Math.max(0.5, full - gap);
    segs += '<circle cx="70" cy="70" r="52" fill="none" stroke="' + c.color + '" stroke-width="20" stroke-dasharray="' +
      len.toFixed(2) + ' ' + (C - len).toFixed(2) + '" stroke-dashoffset="' + (-off).toFixed(2) + '" transform="rotate(-90 70 70)"><title>' +
      esc(lbl(APP, c.app)) + ' ' + c.n + '</title></circle>';
    off += full;
  });
  const svg = '<svg class="ring" viewBox="0 0 140 140"><circle cx="70" cy="70" r="52" fill="none" stroke="#1a2339" stroke-width="20"/>' + segs +
    '<text x="70" y="70" text-anchor="middle" class="ring-n">' + total + '</text><text x="70" y="88" text-anchor="middle" class="ring-l">脚本</text></svg>';
  const legend = counts.length ? counts.map(c =>
    '<div class="lg-row"><i style="background:' + c.color + '"></i><span class="lg-name">' + esc(lbl(APP, c.app)) + '</span><span class="lg-val">' +
    c.n + ' · ' + Math.round(c.n / total * 100) + '%</span></div>').join('') : '<div class="dim">暂无脚本</div>';
  return '<div class="ring-wrap">' + svg + '<div class="legend">' + legend + '</div></div>';
}

function runBadges(r) {
  return (r.origin === 'schedule' ? badge('定时') : '') + (r.group ? badge('批量') : '');
}

function renderDash(el) {
  const days = weekBuckets();
  let ok = 0, bad = 0, cancel = 0;
  for (const d of days) { ok += d.success; bad += d.failed; cancel += d.canceled; }
  const online = hosts.filter(h => h.status === 'online').length;
  const custom = scripts.filter(s => s.custom).length;
  const rate = ok + bad ? Math.round(ok / (ok + bad) * 100) + '%' : '—';
  let k = 0;
  const st = () => ' style="animation-delay:' + (0.06 * k++).toFixed(2) + 's"';
  const fig = (c, v, t, sub) => '<div class="fig rise" ' + st().trim() + ' data-c="' + c + '"><i style="background:' + c + '"></i>' +
    '<div class="fig-v" style="color:' + c + '">' + esc(v) + '</div><div class="fig-t">' + esc(t) + '</div><div class="fig-s">' + esc(sub) + '</div></div>';
  const figs = '<div class="figs">' +
    fig('#5b8cff', scripts.length, '脚本总数', custom + ' 个自定义 · ' + docs.length + ' 篇文档') +
    fig('#3ecf8e', online + '/' + hosts.length, '主机在线', hosts.length ? '离线 ' + (hosts.length - online) + ' 台' : '尚未添加主机') +
    fig('#f5b83d', ok + bad + cancel, '近 7 天执行', '成功 ' + ok + ' · 失败 ' + bad) +
    fig('#b48cff', rate, '执行成功率', '统计 ' + (ok + bad) + ' 次已完成执行') + '</div>';
  const legend = '<div class="bar-legend"><span><i style="background:#3ecf8e"></i>成功</span><span><i style="background:#ff6b6b"></i>失败</span><span><i style="background:#f5b83d"></i>取消</span></div>';
  const chartRow = '<div class="dash-row">' +
    '<section class="sec rise"' + st() + '><div class="sec-h"><h2>近 7 天执行趋势</h2><span class="count">共 ' + (ok + bad + cancel) + ' 次</span><div class="right">' + legend + '</div></div>' + barChart(days) + '</section>' +
    '<section class="sec rise"' + st() + '><div class="sec-h"><h2>应用分布</h2></div>' + ringChart() + '</section></div>';
  const recent = runs.slice(0, 6).map(r =>
    '<div class="rrow">' + pill(r.status, lbl(ST, r.status)) +
    '<span class="rname"><b>' + esc(r.scriptName) + '</b><span class="dim"> → ' + esc(runTarget(r)) + '</span>' + runBadges(r) + '</span>' +
    '<span class="rtime">' + esc(fmtShort(r.startedAt)) + '</span>' +
    '<button class="btn ghost sm" data-act="openRun" data-id="' + esc(r.id) + '">输出</button></div>').join('');
  const en = scheds.filter(s => s.enabled);
  const due = en.filter(s => !isZero(s.nextAt)).sort((a, b) => new Date(a.nextAt) - new Date(b.nextAt))[0];
  let next = '暂无启用的定时任务';
  if (due) {
    const sc = findBy(scripts, due.scriptId);
    next = '下次定时执行：' + (sc ? sc.name : '(脚本已删除)') + ' · ' + fmtTime(due.nextAt);
  }
  next += ' · 启用 ' + en.length + '/' + scheds.length + ' 个';
  const row2 = '<div class="dash-row r2">' +
    '<section class="sec rise"' + st() + '><div class="sec-h"><h2>最近执行</h2>' + runLoad() + '<div class="right"><button class="btn ghost sm" data-act="nav" data-view="runs">全部记录</button></div></div>' +
    (recent ? '<div class="recent">' + recent + '</div>' : empty('暂无执行记录，去脚本库执行一个脚本吧')) + '</section>' +
    '<section class="sec rise"' + st() + '><div class="sec-h"><h2>快捷操作</h2></div><div class="quick">' +
    '<button class="btn" data-act="newScript">新增脚本</button>' +
    '<button class="btn ghost" data-act="newHost">添加主机</button>' +
    '<button class="btn ghost" data-act="newSched">新建定时任务</button>' +
    '<button class="btn ghost" data-act="probeAll">刷新主机状态</button>' +
    '<button class="btn ghost" data-act="dashBackup">立即云备份</button></div>' +
    '<div class="next-line">' + esc(next) + '</div></section></div>';
  el.innerHTML = figs + chartRow + row2;
}

async function dashBackup(btn) {
  btn.disabled = true;
  let cfg;
  try {
    cfg = await api('/api/cloud');
  } catch (e) {
    btn.disabled = false;
    toast('备份失败：' + e.message, 'bad');
    return;
  }
  if (!cfg.url) {
    view = 'ws';
    render();
    toast('请先在工作区配置云备份');
    return;
  }
  btn.textContent = '备份中…';
  try {
    const r = await api('/api/cloud/backup', { method: 'POST' });
    toast('备份完成：' + r.name, 'ok');
  } catch (e) {
    toast('备份失败：' + e.message, 'bad');
  }
  btn.disabled = false;
  btn.textContent = '立即云备份';
}

Object.assign(ACT, {
  dashBackup: el => dashBackup(el),
  newScript: () => openScriptEdit(''),
  newHost: () => openHostEdit(''),
  newSched: () => openSchedEdit(''),
  probeAll: el => probeAll(el),
  openRun: el => openRun(el.dataset.id),
});
