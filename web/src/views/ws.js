// Workspace: figures, version and update, cloud backup, export/import and the dangerous operations.

const DAV_EXAMPLE = 'https://dav.jianguoyun.com/dav/';
let wsSeq = 0;

async function renderWs(el) {
  const seq = ++wsSeq;
  el.innerHTML = empty('加载中…');
  let info;
  try { info = await api('/api/workspace'); } catch (e) {
    if (seq === wsSeq && view === 'ws') el.innerHTML = empty('加载失败：' + e.message);
    return;
  }
  if (seq !== wsSeq || view !== 'ws') return;
  const figs = [['脚本', info.scripts], ['文档', info.docs], ['主机', info.hosts], ['服务', info.services],
    ['执行记录', info.runs], ['定时任务', info.schedules], ['内容大小', Math.round(Number(info.bytes || 0) / 1024) + ' KB']];
  const s1 = section('工作区概览', helpBtn('help-ws') + '<span class="dim ws-dir" title="' + esc(info.dir) + '">' + esc(info.dir) + '</span>',
    helpPanel('help-ws', [['工作区位置', '#ff9d7c', '工作区统一位于安装目录（exe 旁）data/ 目录：索引 json（含 services.json 服务台账）+ scripts/ docs/ runs/ revisions/ 内容 + logs/ 日志（含运行日志）+ config.json 配置，与启动位置无关。']]) +
    '<div class="ws-figs">' + figs.map(([t, v]) => '<div class="ws-fig"><div class="v">' + esc(v) + '</div><div class="t">' + esc(t) + '</div></div>').join('') + '</div>');
  const s2 = section('版本与升级', helpBtn('help-up') + '<span class="count" id="up-ver"></span>',
    '<div id="help-up-wrap"></div><div class="row"><input id="up-src" class="grow" placeholder="内置源："><button class="btn ghost" data-act="upSave">保存源</button>' +
    '<button class="btn" data-act="upCheck">检查更新</button></div><div id="up-res" class="up-res"></div>');
  const s3 = section('云备份', helpBtn('help-cloud') + '<span class="count" id="cl-state"></span><div class="right">' +
    sw(false, 'id="cl-enabled" data-chg="clSwitch"', '自动备份开关') + '</div>',
    helpPanel('help-cloud', [['云备份说明', '#ff9d7c', '走 WebDAV 协议，兼容坚果云（安全选项里开启 WebDAV 并使用应用密码）、Nextcloud、群晖 NAS 等。开关开启后：工作区变更 60 秒后自动备份一次，启动时距上次备份超 24 小时补备一次；关闭则仅手动备份。备份内容与工作区导出一致（主机密码与云备份密码不入包）；保留最近 N 份、超出自动清理；云端恢复会覆盖当前工作区，同 ID 主机保留现有密码。']]) +
    '<div class="row"><input id="cl-url" class="grow" placeholder="WebDAV 地址，如 ' + esc(DAV_EXAMPLE) + '">' +
    '<input id="cl-dir" style="width:150px" placeholder="远端目录"><input id="cl-keep" type="number" min="1" max="100" style="width:80px" title="保留备份份数"></div>' +
    '<div class="row" style="margin-top:9px"><input id="cl-user" style="width:160px" placeholder="账号">' + pwField('cl-pass', '密码 / 应用密码', 'width:180px') +
    '<button class="btn ghost" data-act="clSave">保存配置</button><button class="btn ghost" data-act="clTest">测试连接</button>' +
    '<button class="btn" data-act="clBackup">立即备份</button><button class="btn ghost" data-act="clRestore">云端恢复</button></div>');
  const s4 = section('导出 / 导入', helpBtn('help-io'),
    helpPanel('help-io', [['导出与导入', '#ff9d7c', '导出为 zip 包（安装目录 data/ 全量数据：脚本/文档/服务/执行记录及其运行日志/应用日志/配置）；主机密码与云备份密码不入包。导入将覆盖当前工作区，同 ID 主机保留现有密码，当前应用日志 app.log 保留不覆盖。']]) +
    '<div class="btns"><button class="btn" data-act="wsExport">导出工作区</button><button class="btn ghost" data-act="wsImport">导入工作区</button>' +
    '<input type="file" id="wsFile" hidden accept=".zip,application/zip" data-chg="wsFile"></div>');
  const s5 = section('危险操作', '', '<div class="warnbox bad">清空会删除当前工作区全部脚本、文档、主机与执行记录，不可恢复，建议先导出备份。恢复示例数据 = 清空后写回内置示例脚本与文档。</div>' +
    '<div class="btns"><button class="btn danger" data-act="wsClear">清空工作区</button><button class="btn ghost" data-act="wsReset">恢复示例数据</button></div>', 'sec-danger');
  const s6 = section('执行并发', '<span class="count" id="rl-load"></span>',
    '<div class="row"><label class="dim">同时执行上限（1~512）</label><input id="rl-max" type="number" min="1" max="512" style="width:100px">' +
    '<label class="dim">单主机同时执行上限（1~512）</label><input id="rl-host" type="number" min="1" max="512" style="width:100px">' +
    '<button class="btn ghost" data-act="rlSave">保存</button></div>' +
    '<div class="hint">超出上限的执行进入队列，按提交顺序在有空闲执行槽位时开始；排队中的执行可以取消。</div>');
  el.innerHTML = '<div class="ws">' + s1 + s6 + s2 + s3 + s4 + s5 + '</div>';
  api('/api/settings/runs').then(fillRunLimits).catch(e => { $('#rl-load').textContent = '读取失败：' + e.message; });
  fillUpdate();
  api('/api/cloud').then(fillCloud).catch(e => {
    // Shown in place: a toast here would hide the message of the action that re-drew the view.
    const st = $('#cl-state');
    if (st) st.textContent = '读取云备份配置失败：' + e.message;
  });
}

function fillRunLimits(r) {
  if (!$('#rl-max')) return;
  $('#rl-max').value = r.maxRuns;
  $('#rl-host').value = r.maxRunsPerHost;
  $('#rl-load').textContent = '运行中 ' + r.running + ' · 排队 ' + r.queued;
}

async function rlSave() {
  const maxRuns = Number($('#rl-max').value), maxRunsPerHost = Number($('#rl-host').value);
  try {
    fillRunLimits(await api('/api/settings/runs', { method: 'POST', body: { maxRuns, maxRunsPerHost } }));
    toast('并发上限已保存', 'ok');
  } catch (e) { toast(e.message, 'bad'); }
}

async function fillUpdate() {
  let u;
  try { u = await api('/api/update'); } catch (e) {
    const res = $('#up-res');
    if (res) res.innerHTML = '<div class="warnbox">' + esc(e.message) + '</div>';
    return;
  }
  if (!$('#up-src')) return;
  $('#up-ver').textContent = '当前 v' + (u.version || '');
  $('#up-src').value = u.custom ? (u.source || '') : '';
  $('#up-src').placeholder = '内置源：' + (u.builtin || '');
  $('#help-up-wrap').innerHTML = helpPanel('help-up', [['升级说明', '#ff9d7c', '内置升级源为官网 ' + esc(u.builtin) +
    '（latest.json 清单 + 升级包）；可在此覆盖为自有源（留空保存 = 恢复内置）。升级流程：下载 → SHA256 校验 → 替换 exe → 自动重启，工作区数据不受影响。']]);
}

function fillCloud(c) {
  if (!c || !$('#cl-url')) return;
  $('#cl-enabled').checked = !!c.enabled;
  $('#cl-url').value = c.url || '';
  $('#cl-dir').value = c.dir || '';
  $('#cl-user').value = c.user || '';
  $('#cl-keep').value = c.keep || 10;
  $('#cl-pass').value = '';
  $('#cl-pass').placeholder = c.passwordUnreadable ? '已保存的密码无法用本机密钥解密，请重新输入' : c.hasPassword ? '已保存（留空保持不变）' : '密码 / 应用密码';
  let st = c.enabled ? '自动备份已开启' : '自动备份已关闭';
  if (!isZero(c.lastAt)) st += ' · 上次 ' + new Date(c.lastAt).toLocaleString() + ' ' + (c.lastMsg === 'ok' ? '成功' : '失败：' + (c.lastMsg || ''));
  $('#cl-state').textContent = st;
}

// Saves the cloud form; every cloud action does this first.
async function clSaveForm() {
  const keep = parseInt($('#cl-keep').value, 10);
  const c = await api('/api/cloud/config', {
    method: 'POST', body: {
      enabled: $('#cl-enabled').checked, url: $('#cl-url').value.trim(), user: $('#cl-user').value.trim(),
      password: $('#cl-pass').value, dir: $('#cl-dir').value.trim(), keep: isNaN(keep) ? 10 : keep,
    },
  });
  fillCloud(c);
  return c;
}

async function upSave() {
  try {
    const r = await api('/api/update/source', { method: 'POST', body: { url: $('#up-src').value.trim() } });
    toast(r.custom ? '升级源已保存' : '已恢复内置升级源', 'ok');
    fillUpdate();
  } catch (e) { toast(e.message); }
}

async function upCheck(btn) {
  const res = $('#up-res');
  btn.disabled = true;
  btn.textContent = '检查中…';
  res.innerHTML = '';
  try {
    const r = await api('/api/update/check', { method: 'POST' });
    if (!r.available) {
      res.innerHTML = '<div class="infobox">已是最新版本（v' + esc(r.current) + '）。</div>';
    } else {
      res.innerHTML = '<div class="up-card"><div class="row"><b>发现新版本 v' + esc(r.latest) + '</b><span class="dim">' + esc(r.releasedAt) + '</span>' +
        '<span class="spacer"></span><button class="btn" data-act="upApply" data-ver="' + esc(r.latest) + '">立即升级</button></div>' +
        (r.notes ? '<p class="dim up-notes">' + esc(r.notes) + '</p>' : '') + '</div>';
    }
  } catch (e) {
    res.innerHTML = '<div class="warnbox">' + esc(e.message) + '</div>';
  }
  btn.disabled = false;
  btn.textContent = '检查更新';
}

async function upApply(btn) {
  const latest = btn.dataset.ver;
  const ok = await askConfirm('升级到 v' + latest + '？将自动下载、校验并重启应用，工作区数据不受影响。', { title: '升级确认', ok: '升级并重启', danger: false });
  if (!ok) return;
  btn.disabled = true;
  try {
    await api('/api/update/apply', { method: 'POST' });
  } catch (e) {
    btn.disabled = false;
    toast('升级失败：' + e.message);
    return;
  }
  toast('下载完成，正在重启…', 'ok');
  for (let i = 0; i < 40; i++) {
    await sleep(1000);
    try {
      const m = await api('/api/meta');
      if (m.version === latest) { location.reload(); return; }
    } catch (_) { /* the program is restarting */ }
  }
  toast('重启等待超时，请手动刷新页面');
}

async function clSwitch(box) {
  if (box.checked && clNoUrl()) { box.checked = false; return; }
  try {
    const c = await clSaveForm();
    toast(c.enabled ? '自动备份已开启' : '自动备份已关闭', 'ok');
  } catch (e) {
    box.checked = !box.checked;
    toast(e.message);
  }
}

// Every cloud action needs the address; without one each says so in the same words.
function clNoUrl() {
  if ($('#cl-url') && $('#cl-url').value.trim()) return false;
  toast('未配置云备份地址', 'bad');
  return true;
}

async function clTest(btn) {
  if (clNoUrl()) return;
  btn.disabled = true;
  try {
    await clSaveForm();
    await api('/api/cloud/test', { method: 'POST' });
    toast('连接正常', 'ok');
  } catch (e) {
    toast('连接失败：' + e.message);
  }
  btn.disabled = false;
}

async function clBackup(btn) {
  if (clNoUrl()) return;
  btn.disabled = true;
  btn.textContent = '备份中…';
  try {
    await clSaveForm();
    const r = await api('/api/cloud/backup', { method: 'POST' });
    toast('备份完成：' + r.name, 'ok');
  } catch (e) {
    toast('备份失败：' + e.message);
  }
  try { fillCloud(await api('/api/cloud')); } catch (_) { /* keep the form */ }
  btn.disabled = false;
  btn.textContent = '立即备份';
}

async function clRestore() {
  if (clNoUrl()) return;
  try { await clSaveForm(); } catch (e) { toast(e.message); return; }
  let items;
  try {
    const r = await api('/api/cloud/list');
    items = Array.isArray(r.items) ? r.items : [];
  } catch (e) { toast('获取云端列表失败：' + e.message); return; }
  if (!items.length) { toast('云端暂无备份'); return; }
  const rows = items.map(it => '<div class="cl-item"><div class="grow"><div class="cl-name">' + esc(it.name) + '</div><div class="dim">' +
    Math.round(Number(it.size || 0) / 1024) + ' KB' + (isZero(it.modified) ? '' : ' · ' + esc(new Date(it.modified).toLocaleString())) + '</div></div>' +
    '<button class="btn sm" data-act="clRestoreOne" data-name="' + esc(it.name) + '">恢复</button>' +
    '<button class="btn ghost sm" data-act="clDeleteOne" data-name="' + esc(it.name) + '">删除</button></div>').join('');
  modal('云端恢复', '<div class="warnbox">选择备份恢复，将覆盖当前工作区（同 ID 主机保留现有密码）。</div><div class="cl-list">' + rows + '</div>', 680);
}

async function clRestoreOne(btn) {
  const name = btn.dataset.name;
  const ok = await askConfirm('恢复备份「' + name + '」并覆盖当前工作区？', { title: '云端恢复', ok: '恢复并覆盖' });
  if (!ok) return;
  try { await api('/api/cloud/restore', { method: 'POST', body: { name } }); } catch (e) { toast('恢复失败：' + e.message); return; }
  closeModal();
  await refresh();
  toast('已从云端备份恢复', 'ok');
}

async function clDeleteOne(btn) {
  const name = btn.dataset.name;
  const ok = await askConfirm('删除云端备份「' + name + '」？', { title: '删除备份', ok: '删除' });
  if (!ok) return;
  try { await api('/api/cloud/delete', { method: 'POST', body: { name } }); } catch (e) { toast(e.message); return; }
  btn.closest('.cl-item').remove();
  toast('已删除', 'ok');
}

async function wsImportFile(input) {
  const f = input.files && input.files[0];
  if (!f) return;
  try {
    const ok = await askConfirm('导入「' + f.name + '」并覆盖当前工作区？', { title: '导入工作区', ok: '导入并覆盖' });
    if (!ok) return;
    try { await upload('/api/workspace/import', f, 'application/zip'); } catch (e) { toast('导入失败：' + e.message); return; }
    await refresh();
    toast('工作区已导入');
  } finally {
    input.value = '';
  }
}

async function wsClear() {
  if (!await askConfirm('清空工作区？全部脚本、文档、主机与执行记录将被删除！', { title: '清空工作区', ok: '清空' })) return;
  if (!await askConfirm('二次确认：不可恢复，建议先导出备份。继续清空？', { title: '清空工作区', ok: '继续清空' })) return;
  try { await api('/api/workspace/clear', { method: 'POST' }); } catch (e) { toast(e.message); return; }
  await refresh();
  toast('工作区已清空');
}

async function wsReset() {
  if (!await askConfirm('恢复示例数据？当前工作区将被清空并写回内置示例。', { title: '恢复示例数据', ok: '恢复' })) return;
  try { await api('/api/workspace/reset', { method: 'POST' }); } catch (e) { toast(e.message); return; }
  await refresh();
  toast('已恢复示例数据');
}

Object.assign(ACT, {
  rlSave: () => rlSave(),
  upSave: () => upSave(),
  upCheck: el => upCheck(el),
  upApply: el => upApply(el),
  clSave: async () => { try { await clSaveForm(); toast('云备份配置已保存', 'ok'); } catch (e) { toast(e.message); } },
  clTest: el => clTest(el),
  clBackup: el => clBackup(el),
  clRestore: () => clRestore(),
  clRestoreOne: el => clRestoreOne(el),
  clDeleteOne: el => clDeleteOne(el),
  wsExport: () => { location.href = '/api/workspace/export'; },
  wsImport: () => $('#wsFile').click(),
  wsClear: () => wsClear(),
  wsReset: () => wsReset(),
});
Object.assign(CHG, {
  clSwitch: el => clSwitch(el),
  wsFile: el => wsImportFile(el),
});
