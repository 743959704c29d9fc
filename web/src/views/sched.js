// Schedules: list with switches, relative next run, editor, run-now and delete.

function fmtNext(t) {
  if (isZero(t)) return '—';
  const d = new Date(t).getTime() - Date.now();
  if (d <= 0) return '即将执行';
  if (d < 3600000) return Math.max(1, Math.round(d / 60000)) + ' 分钟后';
  if (d < 86400000) return Math.round(d / 3600000) + ' 小时后';
  return Math.round(d / 86400000) + ' 天后';
}

function schedTarget(t) {
  if (t === 'local') return '本机 (' + lbl(OSN, meta.localOS) + ')';
  const h = findBy(hosts, t);
  return h ? h.name : t;
}

function renderSched(el) {
  const on = scheds.filter(s => s.enabled).length;
  const help = helpPanel('help-sched', [
    ['触发机制', '#39c6d6', '应用运行期间每 15 秒检查一次到期任务并自动执行；应用退出/系统休眠期间不触发，错过的计划恢复后最多补跑一次。'],
    ['计划模式', '#5b8cff', '间隔执行：每 N 分钟一次（1~10080）；每日定时：每天固定 <code>HH:MM</code> 一次。保存或重新启用后从当前时间重新计时。'],
    ['执行与结果', '#f5b83d', '与手动执行同一通道（本机 / SSH / WinRM），输出记录到执行历史并带"定时"标记；单次失败不影响后续计划，可在列表中查看上次结果或立即执行。'],
  ]);
  const rows = scheds.map(s => {
    const sc = findBy(scripts, s.scriptId);
    const id = esc(s.id);
    const name = sc ? '<b>' + esc(sc.name) + '</b> <span class="dim">' + esc(lbl(OSN, sc.os)) + '</span>' : '<span class="dim">(脚本已删除)</span>';
    const plan = s.mode === 'daily' ? '每天 ' + esc(s.at) : '每 ' + esc(s.every) + ' 分钟';
    const next = s.enabled ? esc(fmtNext(s.nextAt)) + (isZero(s.nextAt) ? '' : '<span class="sub">' + esc(fmtTime(s.nextAt)) + '</span>') : '<span class="dim">已停用</span>';
    // The record says "running" until the next tick follows the run up; the run list, which
    // the page follows live, already knows how it ended.
    const lastRun = s.lastStatus === 'running' ? findBy(runs, s.lastRunId) : null;
    const lastStatus = lastRun && lastRun.status !== 'running' && lastRun.status !== 'queued' ? lastRun.status : s.lastStatus;
    const last = isZero(s.lastAt) ? '—'
      : pill(lastStatus || '', lastStatus ? lbl(ST, lastStatus) : '—') + ' <span class="dim">' + esc(fmtTime(s.lastAt)) + '</span>' +
        (s.lastMsg ? '<span class="sub">' + esc(s.lastMsg) + '</span>' : '');
    return '<tr><td>' + name + '</td><td>' + esc(schedTarget(s.target)) + '</td><td class="nw">' + plan + '</td><td class="nw">' + next + '</td>' +
      '<td>' + last + '</td><td>' + sw(s.enabled, 'data-chg="schedSwitch" data-id="' + id + '"') + '</td>' +
      '<td class="nw"><div class="btns"><button class="btn ghost sm" data-act="runSchedNow" data-id="' + id + '">立即执行</button>' +
      '<button class="btn ghost sm" data-act="editSched" data-id="' + id + '">编辑</button>' +
      '<button class="btn danger sm" data-act="delSched" data-id="' + id + '">删除</button></div></td></tr>';
  }).join('');
  const body = help + (scheds.length
    ? '<div class="tbl-wrap"><table class="tbl"><thead><tr><th>脚本</th><th>目标</th><th>计划</th><th>下次执行</th><th>上次结果</th><th>启用</th><th>操作</th></tr></thead><tbody>' + rows + '</tbody></table></div>'
    : empty('暂无定时任务，点击右上角"新增定时任务"创建'));
  drawView(el, section('定时任务', helpBtn('help-sched') + '<span class="count">共 ' + scheds.length + ' 个 · 启用 ' + on + '</span>' +
    '<div class="right"><button class="btn ghost sm" data-act="reload">刷新</button><button class="btn" data-act="newSched">新增定时任务</button></div>', body));
}

async function schedSwitch(box) {
  const s = findBy(scheds, box.dataset.id);
  if (!s) return;
  const want = box.checked;
  try {
    await api('/api/schedules', { method: 'POST', body: Object.assign({}, s, { enabled: want }) });
  } catch (e) {
    box.checked = !want;
    toast(e.message, 'bad');
    return;
  }
  await refresh();
  toast(want ? '已启用' : '已停用', 'ok');
}

async function runSchedNow(id) {
  let run;
  try {
    run = await api('/api/schedules/' + encodeURIComponent(id) + '/run', { method: 'POST' });
  } catch (e) { toast('启动失败：' + e.message, 'bad'); return; }
  await reloadFor('sched');
  openRun(run.id);
}

async function delSched(id) {
  const ok = await askConfirm('确认删除该定时任务？删除后不再自动执行。', { title: '删除定时任务', ok: '删除' });
  if (!ok) return;
  try { await api('/api/schedules/' + encodeURIComponent(id), { method: 'DELETE' }); } catch (e) { toast(e.message, 'bad'); return; }
  await refresh();
  toast('已删除');
}

function schedTargetOpts(scriptId, cur) {
  const s = findBy(scripts, scriptId);
  const t = s ? execTargets(s, '本机（API 请求从管理机发起）') : [];
  if (!t.length) return '<option value="">无可用目标，请先添加主机</option>';
  return opts(t, cur);
}

function openSchedEdit(id) {
  if (!scripts.length) { toast('脚本库为空，请先新增脚本', 'bad'); return; }
  const old = id ? findBy(scheds, id) : null;
  const s = old || { id: '', scriptId: scripts[0].id, target: 'local', args: '', mode: 'interval', every: 60, at: '02:00', enabled: true };
  const scriptOpts = opts(scripts.map(x => [x.id, x.name + ' · ' + lbl(OSN, x.os) + ' · ' + lbl(LANG, langOf(x))]), s.scriptId);
  const h = '<div class="form">' +
    fld('脚本', '<select id="sc-script" data-chg="scScript">' + scriptOpts + '</select>', 'full') +
    fld('执行目标', '<select id="sc-target">' + schedTargetOpts(s.scriptId, s.target) + '</select>', 'full') +
    fld('计划模式', '<select id="sc-mode" data-chg="scMode">' + opts([['interval', '间隔执行'], ['daily', '每日定时']], s.mode) + '</select>') +
    fld('间隔（分钟，1~10080）', '<input id="sc-every" type="number" min="1" max="10080" value="' + esc(s.every || 60) + '">', 'sc-every') +
    fld('每日时间', '<input id="sc-at" type="time" value="' + esc(s.at || '02:00') + '">', 'sc-at') +
    fld('命令行参数（可选，追加传给脚本）', '<input id="sc-args" class="mono" placeholder="如：-Verbose 或自定义参数" value="' + esc(s.args) + '">', 'full') +
    '<div class="fld full" id="sc-params">' + schedParams(s.scriptId, s.env || {}) + '</div>' +
    '<div class="fld full"><div class="row">' + sw(s.enabled, 'id="sc-enabled"') + '<span class="hint">启用后按计划自动执行；应用退出期间不触发，错过最多补跑一次。</span></div></div></div>' +
    foot('<button class="btn ghost" data-act="closeModal">取消</button><button class="btn" data-act="saveSched" data-save>保存</button>');
  const bd = modal(old ? '编辑定时任务' : '新增定时任务', h, 640);
  bd._sched = s;
  scModeVis();
}

// The script's declared parameters, kept in the schedule's environment. A secret one is a
// password box; its stored value is never sent to the page, so an empty box keeps it.
function schedParams(scriptId, env) {
  const sc = findBy(scripts, scriptId);
  if (!sc || !sc.params.length) return '';
  return '<label>脚本参数（作为环境变量传给脚本）</label><div class="tbl-wrap"><table class="tbl"><tbody>' +
    sc.params.map((p, i) => {
      const cur = env[p.name] || '';
      const kept = p.secret && cur !== '';
      return '<tr><td><code>' + esc(p.name) + '</code></td><td>' +
        paramBox(p, i, p.secret ? '' : cur, kept ? '已保存，留空保持不变' : p.default) + '</td><td class="dim">' + esc(p.desc) + '</td></tr>';
    }).join('') + '</tbody></table></div>';
}

// The schedule's environment and argument line from the parameter boxes. PowerShell scripts
// get each parameter as "-Name $env:Name": the value stays in the environment.
function schedEnv(scriptId, old, args) {
  const sc = findBy(scripts, scriptId);
  const env = {};
  if (!sc) return { env, args };
  const win = sc.os === 'windows' && langOf(sc) !== 'api';
  const extra = [];
  for (const b of $$('#sc-params .pval')) {
    const p = sc.params[Number(b.dataset.i)];
    let v = b.value;
    // The mask stands for the stored value, which the server keeps.
    if (p.secret && !v && old && old[p.name]) v = old[p.name];
    if (!p.secret) v = v.trim();
    if (!v) continue;
    if (win && isSwitch(p)) {
      if (v.toLowerCase() === 'true' && !args.includes('-' + p.name)) extra.push('-' + p.name);
      continue;
    }
    env[p.name] = v;
    if (win && !args.includes('-' + p.name + ' ')) extra.push('-' + p.name + ' $env:' + p.name);
  }
  return { env, args: (args + ' ' + extra.join(' ')).trim() };
}

function scModeVis() {
  const daily = $('#sc-mode').value === 'daily';
  $('.sc-every').classList.toggle('hide', daily);
  $('.sc-at').classList.toggle('hide', !daily);
}

async function saveSched() {
  const bd = $('.modal-bd');
  const s = bd._sched;
  const target = $('#sc-target').value;
  if (!target) { toast('请选择执行目标', 'bad'); return; }
  const every = parseInt($('#sc-every').value, 10);
  const scriptId = $('#sc-script').value;
  const { env, args } = schedEnv(scriptId, scriptId === s.scriptId ? s.env : null, $('#sc-args').value.trim());
  const body = {
    id: s.id || '', scriptId, target, args, env, mode: $('#sc-mode').value,
    every: isNaN(every) ? 60 : every, at: $('#sc-at').value || '02:00', enabled: $('#sc-enabled').checked,
  };
  try { await api('/api/schedules', { method: 'POST', body }); } catch (e) { toast(e.message, 'bad'); return; }
  closeModal();
  await refresh();
  toast(s.id ? '定时任务已更新' : '定时任务已创建', 'ok');
}

Object.assign(ACT, {
  runSchedNow: el => runSchedNow(el.dataset.id),
  editSched: el => openSchedEdit(el.dataset.id),
  delSched: el => delSched(el.dataset.id),
  saveSched: () => saveSched(),
});
Object.assign(CHG, {
  schedSwitch: el => schedSwitch(el),
  scMode: () => scModeVis(),
  scScript: el => {
    $('#sc-target').innerHTML = schedTargetOpts(el.value, $('#sc-target').value);
    const s = $('.modal-bd')._sched;
    $('#sc-params').innerHTML = schedParams(el.value, el.value === s.scriptId ? (s.env || {}) : {});
  },
});
