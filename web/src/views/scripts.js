// Script library: grid, details, revisions, editor, run dialog and import/export.

const TPL = {
  bash: '#!/usr/bin/env bash\nset -euo pipefail\n\necho "bash sample"\necho "args: $*"\nenv | grep \'^SERVICE_\' || true\n',
  powershell: 'Write-Output "powershell sample"\nWrite-Output ("args: " + ($args -join \' \'))\nGet-ChildItem Env: | Where-Object { $_.Name -like \'SERVICE_*\' } | ForEach-Object { "$($_.Name)=$($_.Value)" }\n',
  python: 'import os\nimport sys\nimport platform\n\nprint("python", platform.python_version())\nprint("args:", sys.argv[1:])\nprint("SAMPLE_VAR =", os.environ.get("SAMPLE_VAR", ""))\n',
  playwright: "const { chromium } = require('playwright');\n\n(async () => {\n  const browser = await chromium.launch();\n  const page = await browser.newPage();\n  await page.goto(process.env.SERVICE_URL || process.env.URL || 'http://127.0.0.1:50001');\n  console.log('title:', await page.title());\n  await browser.close();\n})();\n",
  groovy: 'println "groovy ${GroovySystem.version}"\nprintln "args: " + args.join(\' \')\nSystem.getenv().findAll { it.key.startsWith(\'SERVICE_\') }.each { k, v -> println "${k}=${v}" }\n',
  api: '{\n  "vars": { "PORT": "50001" },\n  "requests": [\n    {\n      "name": "meta",\n      "method": "GET",\n      "url": "http://127.0.0.1:{{PORT}}/api/meta",\n      "expect": { "status": 200, "contains": "Tessaline" }\n    }\n  ]\n}\n',
};
const FILEPH = {
  bash: 'check_x.sh', powershell: 'check_x.ps1', python: 'check_x.py', playwright: 'check_x.js',
  groovy: 'check_x.groovy', api: 'check_x.api.json',
};

// The text a search looks in, lower-cased once per loaded script (a reload brings new objects).
const scriptHay = new WeakMap();
function hayOf(s) {
  let h = scriptHay.get(s);
  if (h === undefined) {
    h = ((s.name || '') + (s.desc || '') + (s.file || '')).toLowerCase();
    scriptHay.set(s, h);
  }
  return h;
}

// `q` is the search text already lower-cased.
function scriptMatches(s, q) {
  if (filt.os && s.os !== filt.os) return false;
  if (filt.app && s.app !== filt.app) return false;
  if (filt.cat && s.category !== filt.cat) return false;
  if (filt.risk && s.risk !== filt.risk) return false;
  if (filt.lang && langOf(s) !== filt.lang) return false;
  return !q || hayOf(s).includes(q);
}

// A library of thousands of scripts is drawn in steps: the grid holds the first LIB_STEP
// matching cards, and the next step is added whenever the end of the drawn cards comes near
// the screen. A search keystroke redraws only the grid and the count, and a card, once built,
// is reused for as long as its script object lives.
const LIB_STEP = 60;
const scriptCards = new WeakMap();
const lib = { list: [], shown: 0, observer: null };

function cardOf(s) {
  let card = scriptCards.get(s);
  if (card) return card;
  const id = esc(s.id);
  const t = document.createElement('template');
  t.innerHTML = '<div class="card os-' + esc(s.os) + '" data-sid="' + id + '"><h3>' + esc(s.name) + '</h3>' + badges(s) +
    '<p class="desc">' + esc(s.desc) + '</p><div class="file">' + esc(s.file) + '</div><div class="btns">' +
    '<button class="btn sm" data-act="openExec" data-id="' + id + '">执行</button>' +
    '<button class="btn ghost sm" data-act="openDetail" data-id="' + id + '">详情 / 源码</button>' +
    '<button class="btn ghost sm" data-act="editScript" data-id="' + id + '">编辑</button>' +
    '<button class="btn ghost sm" data-act="exportScript" data-id="' + id + '">导出</button></div></div>';
  card = t.content.firstChild;
  scriptCards.set(s, card);
  return card;
}

function renderScripts(el) {
  const sel = (k, all, table) => '<select data-chg="filt" data-k="' + k + '">' +
    opts([['', all]].concat(Object.keys(table).map(v => [v, table[v]])), filt[k]) + '</select>';
  const bar = '<div class="toolbar">' +
    seg('os', [['', '全部系统'], ['linux', 'Linux'], ['windows', 'Windows']]) +
    seg('app', [['', '全部应用']].concat(appOpts().map(a => [a, lbl(APP, a)]))) +
    sel('cat', '全部类型', CAT) + sel('risk', '全部风险', RISK) + sel('lang', '全部语言', LANG) +
    '<div class="search"><input id="scriptQ" data-inp="libQ" data-k="q" placeholder="搜索名称/描述/文件名..." value="' + esc(filt.q) + '"></div>' +
    '<span class="count" id="libCount"></span><span class="spacer"></span>' +
    '<button class="btn" data-act="newScript">新增脚本</button>' +
    '<button class="btn ghost" data-act="importScript">导入脚本</button>' +
    '<input type="file" id="scriptFile" hidden accept=".zip,.sh,.ps1,.psm1,.bat,.py,.js,.mjs,.groovy,.api.json" data-chg="scriptFile"></div>';
  // A redraw of the same view (after a save, a reload) keeps as many cards as were shown.
  const keep = el.querySelector('#libGrid') ? lib.shown : 0;
  el.innerHTML = bar + '<div id="libGrid"></div><div id="libMore"></div>';
  drawLibGrid(keep);
}

// Filters the library and draws the grid's first cards (at least `keep` of them).
function drawLibGrid(keep) {
  const box = $('#libGrid');
  if (!box) return;
  const q = filt.q.toLowerCase();
  lib.list = scripts.filter(s => scriptMatches(s, q));
  $('#libCount').textContent = '共 ' + lib.list.length + ' 个脚本';
  if (!lib.list.length) {
    lib.shown = 0;
    box.className = 'sec';
    box.innerHTML = empty('没有匹配的脚本');
    return;
  }
  box.className = 'grid';
  lib.shown = Math.min(lib.list.length, Math.max(LIB_STEP, keep || 0));
  box.replaceChildren(...lib.list.slice(0, lib.shown).map(cardOf));
  watchLibEnd();
}

// Adds the next step of cards while the mark after the grid is within a screen of the view.
function watchLibEnd() {
  const mark = $('#libMore');
  if (!mark) return;
  if (!lib.observer) {
    lib.observer = new IntersectionObserver(entries => {
      const seen = entries.some(e => e.isIntersecting);
      const box = $('#libGrid');
      if (!seen || !box || !box.isConnected || lib.shown >= lib.list.length) return;
      const next = lib.list.slice(lib.shown, lib.shown + LIB_STEP);
      lib.shown += next.length;
      box.append(...next.map(cardOf));
      // The mark may still be in reach after the step: observing it anew reports it again.
      const m = $('#libMore');
      lib.observer.unobserve(m);
      lib.observer.observe(m);
    }, { rootMargin: '0px 0px 100% 0px' });
  }
  lib.observer.disconnect();
  lib.observer.observe(mark);
}

async function importScriptFile(input) {
  const f = input.files && input.files[0];
  if (!f) return;
  try {
    const s = await upload('/api/scripts/import?name=' + encodeURIComponent(f.name), f);
    await refresh();
    toast('已导入：' + s.name, 'ok');
  } catch (e) {
    toast('导入失败：' + e.message, 'bad');
  } finally {
    input.value = '';
  }
}

async function fetchScript(id) {
  const r = await api('/api/scripts/' + encodeURIComponent(id));
  fixScript(r.script || (r.script = {}));
  return r;
}

async function openDetail(id) {
  let r;
  try { r = await fetchScript(id); } catch (e) { toast(e.message, 'bad'); return; }
  const s = r.script;
  let h = badges(s) + '<p class="detail-desc">' + esc(s.desc) + '</p>';
  if (s.services.length) {
    h += '<div class="row detail-svc"><span class="dim">关联服务：</span>' + s.services.map(sid => {
      const sv = findBy(services, sid);
      return sv ? badge(sv.name + ' ' + svcUrl(sv)) : badge(sid);
    }).join(' · ') + '</div>';
  }
  const params = s.params.length
    ? '<div class="tbl-wrap"><table class="tbl"><thead><tr><th>参数</th><th>默认值</th><th>说明</th></tr></thead><tbody>' +
      s.params.map(p => '<tr><td><code>' + esc(p.name) + '</code></td><td>' + (p.default ? '<code>' + esc(p.default) + '</code>' : '—') + '</td><td>' + esc(p.desc) + '</td></tr>').join('') +
      '</tbody></table></div>'
    : '<div class="dim">无可配置参数</div>';
  let docLinks = '';
  if (s.docs.length) {
    docLinks = '<div class="row doc-links"><span class="dim">相关文档：</span>' + s.docs.map(did => {
      const d = findBy(docs, did);
      return '<a href="#" data-act="gotoDoc" data-id="' + esc(did) + '">' + esc(d ? d.title : did) + '</a>';
    }).join('') + '</div>';
  }
  const sid = esc(s.id);
  h += '<div class="tabs"><button class="tab on" data-act="tab" data-tab="use">用法与参数</button><button class="tab" data-act="tab" data-tab="src">源码</button></div>' +
    '<div class="tabp" data-tabp="use">' + (s.usage ? '<h4>用法：</h4><pre class="codeline">' + esc(s.usage) + '</pre>' : '') + '<h4>参数</h4>' + params + docLinks +
    '<div class="foot foot-left">' +
    '<button class="btn" data-act="openExec" data-id="' + sid + '">执行</button>' +
    '<button class="btn ghost" data-act="editScript" data-id="' + sid + '">编辑</button>' +
    '<button class="btn ghost" data-act="openRevisions" data-id="' + sid + '">修订历史</button>' +
    '<button class="btn ghost" data-act="exportScript" data-id="' + sid + '">导出</button>' +
    (s.custom ? '<button class="btn danger" data-act="delScript" data-id="' + sid + '">删除</button>' : '') + '</div></div>' +
    '<div class="tabp hide" data-tabp="src"><pre class="srcbox">' + esc(r.content) + '</pre></div>';
  modal(s.name, h, true);
}

async function delScript(id) {
  const ok = await askConfirm('确认删除该自定义脚本？删除后不可恢复。', { title: '删除脚本', ok: '删除' });
  if (!ok) return;
  try {
    await api('/api/scripts/' + encodeURIComponent(id), { method: 'DELETE' });
  } catch (e) { toast(e.message, 'bad'); return; }
  closeModal();
  await refresh();
  toast('已删除');
}

async function openRevisions(id) {
  const s = findBy(scripts, id) || { id, name: id };
  let list;
  try { list = await api('/api/scripts/' + encodeURIComponent(id) + '/revisions'); } catch (e) { toast(e.message, 'bad'); return; }
  list = Array.isArray(list) ? list : [];
  const rows = list.map(r => '<div class="rev" data-rev="' + esc(r.id) + '"><div class="rev-h"><span class="rev-t">' + esc(fmtTime(r.at) || r.id) + '</span>' +
    '<span class="dim">' + Number(r.size || 0) + ' 字节</span><span class="spacer"></span>' +
    '<button class="btn ghost sm" data-act="revPreview" data-id="' + esc(id) + '" data-rev="' + esc(r.id) + '">预览</button>' +
    '<button class="btn sm" data-act="revRestore" data-id="' + esc(id) + '" data-rev="' + esc(r.id) + '">恢复此版本</button></div>' +
    '<pre class="srcbox rev-src hide"></pre></div>').join('');
  modal('修订历史 · ' + s.name, '<div class="infobox">编辑保存且内容变化时自动归档旧版本，每个脚本保留最近 20 份；恢复前当前版本也会先归档。</div>' +
    (rows ? '<div class="revs">' + rows + '</div>' : empty('暂无修订记录，编辑保存脚本后自动生成')), 760);
}

async function revPreview(btn) {
  const box = btn.closest('.rev').querySelector('.rev-src');
  if (!box.classList.contains('hide')) { box.classList.add('hide'); return; }
  if (!box.dataset.loaded) {
    try {
      const r = await api('/api/scripts/' + encodeURIComponent(btn.dataset.id) + '/revisions/' + encodeURIComponent(btn.dataset.rev));
      box.textContent = r.content || '';
      box.dataset.loaded = '1';
    } catch (e) { toast(e.message, 'bad'); return; }
  }
  box.classList.remove('hide');
}

async function revRestore(btn) {
  const ok = await askConfirm('恢复该历史版本？当前内容将先归档为新修订。', { title: '恢复修订', ok: '恢复', danger: false });
  if (!ok) return;
  try {
    await api('/api/scripts/' + encodeURIComponent(btn.dataset.id) + '/revisions/' + encodeURIComponent(btn.dataset.rev) + '/restore', { method: 'POST' });
  } catch (e) { toast(e.message, 'bad'); return; }
  closeModal();
  await refresh();
  toast('已恢复历史版本', 'ok');
}

// Script editor for a new script (id empty) or an existing one.
async function openScriptEdit(id) {
  let s = null, content = '';
  if (id) {
    try { const r = await fetchScript(id); s = r.script; content = r.content || ''; } catch (e) { toast(e.message, 'bad'); return; }
  }
  const isNew = !s;
  const cur = s || { name: '', file: '', os: 'linux', app: 'general', category: 'deploy', risk: 'change', desc: '', usage: '', services: [] };
  const L = isNew ? 'bash' : langOf(cur);
  const svcChips = services.length
    ? '<div class="chips">' + services.map(v => chip(esc(v.name) + ' · ' + esc(svcUrl(v)), cur.services.includes(v.id), 'data-svc="' + esc(v.id) + '"')).join('') + '</div>'
    : '<div class="dim">暂无服务，可在服务管理新增</div>';
  const left = '<section class="ed-sec"><h4>基本信息 <span class="hint">' + (isNew ? '名称 / 系统 / 应用 / 类型 / 风险' : '文件名与语言创建后不可变更') + '</span></h4><div class="form">' +
    fld('名称', '<input id="se-name" placeholder="如：MySQL 备份巡检" value="' + esc(cur.name) + '">', 'full') +
    fld('文件名（含扩展名）', '<input id="se-file" class="mono" data-inp="seFile" placeholder="check_mysql.sh" value="' + esc(cur.file) + '"' + (isNew ? '' : ' readonly') + '>' +
      '<div class="hint bad hide" id="se-file-taken"></div>', 'full') +
    fld('目标系统', '<select id="se-os">' + opts([['linux', 'Linux (bash)'], ['windows', 'Windows (PowerShell)']], cur.os) + '</select>') +
    fld('脚本语言', '<select id="se-lang" data-chg="seLang"' + (isNew ? '' : ' disabled') + '>' + opts(Object.keys(LANG).map(k => [k, LANG[k]]), L) + '</select>') +
    fld('目标应用', '<input id="se-app" list="se-apps" placeholder="应用标识，如 mysql" value="' + esc(cur.app || 'general') + '"><datalist id="se-apps">' +
      appOpts().map(a => '<option value="' + esc(a) + '" label="' + esc(lbl(APP, a)) + '">').join('') + '</datalist>') +
    fld('类型', '<select id="se-cat">' + opts(Object.keys(CAT).map(k => [k, CAT[k]]), cur.category) + '</select>') +
    fld('风险级别', '<select id="se-risk">' + opts(Object.keys(RISK).map(k => [k, RISK[k]]), cur.risk) + '</select>') +
    fld('描述', '<textarea id="se-desc" rows="3">' + esc(cur.desc) + '</textarea>', 'full') +
    fld('用法示例', '<input id="se-usage" class="mono" placeholder="bash check_mysql.sh" value="' + esc(cur.usage) + '">', 'full') +
    fld('时间限制（秒，0 = 不限）', '<input id="se-timeout" type="number" min="0" max="604800" step="1" value="' + esc(String(cur.timeoutSec || 0)) + '">') +
    fld('关联服务（执行时可选注入 SERVICE_* 环境变量）', svcChips, 'full') + '</div></section>';
  const right = '<section class="ed-sec ed-content"><h4>脚本内容 <span class="hint">切换语言自动更新参考模板；已手动修改的内容保留</span></h4>' +
    '<textarea id="se-content" class="mono" spellcheck="false">' + esc(content) + '</textarea></section>';
  const bd = modal(isNew ? '新增脚本' : '编辑脚本 · ' + cur.name, '<div class="editor">' + left + right + '</div>' +
    foot('<button class="btn ghost" data-act="closeModal">取消</button><button class="btn" data-act="saveScript" data-save>保存脚本</button>'), 1100);
  bd._script = s;
  if (isNew) applyLang('bash');
}

// Language rule: system follows bash/powershell, placeholder follows the language, and an
// untouched content box (blank or one of the templates) takes the new template.
function applyLang(L) {
  if (L === 'bash') $('#se-os').value = 'linux';
  if (L === 'powershell') $('#se-os').value = 'windows';
  $('#se-file').placeholder = FILEPH[L] || 'check_mysql.sh';
  const box = $('#se-content');
  if (!box.value.trim() || Object.values(TPL).includes(box.value)) box.value = TPL[L] || '';
}

// The path as the server resolves it: both slashes separate, empty and "." parts go.
function fileKeyJs(f) {
  return String(f || '').split(/[\\/]+/).filter(x => x && x !== '.').join('/');
}
// The script other than `exceptId` that already uses `file`, as its own file or a companion.
function fileUser(file, exceptId) {
  const key = fileKeyJs(file);
  if (!key) return null;
  return scripts.find(s => s.id !== exceptId && [s.file].concat(s.files || []).some(f => fileKeyJs(f) === key)) || null;
}
// Says before saving that the file name belongs to another script; true when it does.
function seFileTaken() {
  const box = $('#se-file-taken');
  if (!box) return false;
  const bd = $('.modal-bd');
  const owner = bd && !bd._script ? fileUser($('#se-file').value.trim(), '') : null;
  box.textContent = owner ? '文件 ' + fileKeyJs($('#se-file').value.trim()) + ' 已被脚本「' + owner.name + '」使用，请换一个文件名' : '';
  box.classList.toggle('hide', !owner);
  return !!owner;
}

async function saveScript() {
  const bd = $('.modal-bd');
  const base = bd._script;
  const f = {
    name: $('#se-name').value.trim(), desc: $('#se-desc').value.trim(), usage: $('#se-usage').value.trim(),
    os: $('#se-os').value, app: $('#se-app').value, category: $('#se-cat').value, risk: $('#se-risk').value,
  };
  const limit = $('#se-timeout').value.trim();
  if (limit !== '' && (!/^\d+$/.test(limit) || Number(limit) > 604800)) { toast('时间限制需为 0~604800 之间的整数秒', 'bad'); return; }
  f.timeoutSec = Number(limit || 0);
  const svc = $$('[data-svc]', bd).filter(c => c.checked).map(c => c.dataset.svc);
  let rec;
  if (base) {
    rec = Object.assign({}, base, f, { services: svc });
  } else {
    const file = $('#se-file').value.trim();
    if (!file) { toast('请填写文件名', 'bad'); return; }
    if (seFileTaken()) { toast($('#se-file-taken').textContent, 'bad'); return; }
    rec = Object.assign(f, { file, lang: $('#se-lang').value, args: '', params: [], files: [], docs: [], services: svc });
  }
  try {
    await api('/api/scripts', { method: 'POST', body: { script: rec, content: $('#se-content').value } });
  } catch (e) { toast(e.message, 'bad'); return; }
  closeModal();
  await refresh();
  toast(base ? '已更新' : '已保存', 'ok');
}

// Targets offered for a script: [value, label] in run-dialog order.
function execTargets(s, apiLabel) {
  const L = langOf(s);
  const localLbl = lbl(OSN, meta.localOS);
  if (L === 'api') return [['local', apiLabel || ('本机 (' + localLbl + ') · 请求从管理机发起')]];
  const t = [];
  if (s.os === meta.localOS) t.push(['local', '本机 (' + localLbl + ')']);
  for (const h of hosts) if (h.os === s.os) t.push([h.id, h.name + ' (' + h.addr + ')']);
  return t;
}
const isSwitch = p => String(p.desc || '').includes('开关');

function openExec(id) {
  const s = findBy(scripts, id);
  if (!s) { toast('脚本不存在', 'bad'); return; }
  const L = langOf(s);
  const win = s.os === 'windows' && L !== 'api';
  const targets = execTargets(s);
  let h = badges(s);
  if (NEED[L]) h += '<div class="infobox">解释器要求：目标机需安装 ' + esc(NEED[L]) + ' 并加入 PATH。</div>';
  if (L === 'api') h += '<div class="infobox">API 脚本由管理机内置 HTTP 引擎执行，目标固定为本机；环境变量作为 {{变量}} 注入。</div>';
  if (s.risk === 'destructive') h += '<div class="warnbox bad">高危脚本：可能清理重建环境或删除数据，请确认目标主机与参数无误后再执行。</div>';
  if (s.admin) h += '<div class="warnbox">该脚本的服务/防火墙操作需要目标机管理员权限（Windows 需以管理员运行；免管理员可加 -NoService）。</div>';
  h += '<h4>执行目标（可多选；多选将批量执行）</h4>' + (targets.length
    ? '<div class="chips">' + targets.map((t, i) => chip(esc(t[1]), i === 0, 'data-target="' + esc(t[0]) + '" data-label="' + esc(t[1]) + '"')).join('') + '</div>'
    : '<div class="warnbox">无可用目标，请先添加主机</div>');
  if (services.length) {
    const first = s.services[0] || '';
    h += '<h4>目标服务（注入 SERVICE_* 环境变量；Playwright 可读 SERVICE_URL）</h4><select id="ex-svc" data-chg="exSvc" class="wide-sel">' +
      '<option value="">不注入</option>' + services.map(v => '<option value="' + esc(v.id) + '"' + (v.id === first ? ' selected' : '') + '>' +
        (s.services.includes(v.id) ? '★ ' : '') + esc(v.name) + ' · ' + esc(svcUrl(v)) + '</option>').join('') +
      '</select><div class="hint" id="ex-svc-hint"></div>';
  }
  const argLbl = L === 'api' ? '命令行参数（API 脚本不使用）' : win ? '额外参数（追加在参数之后）' : '命令行参数';
  const argVal = L === 'api' || win ? '' : (s.args || '');
  h += '<h4>' + argLbl + '</h4><input id="ex-args" class="mono wide" placeholder="' + esc(s.usage) + '" value="' + esc(argVal) + '"' + (L === 'api' ? ' disabled' : '') + '>';
  if (s.params.length) {
    const plbl = L === 'api' ? '变量（url / body 中以 {{名称}} 引用）' : win ? '脚本参数（自动拼为 -Name 值；开关填 true 生效）' : '环境变量（留空用脚本默认值）';
    h += '<h4>' + plbl + '</h4><div class="tbl-wrap"><table class="tbl"><thead><tr><th style="width:180px">参数</th><th style="width:220px">值</th><th>说明</th></tr></thead><tbody>' +
      s.params.map((p, i) => '<tr><td><code>' + esc(p.name) + '</code></td><td>' + paramBox(p, i, win && !isSwitch(p) && !p.secret ? p.default : '', p.default) +
        '</td><td class="dim">' + esc(p.desc) + '</td></tr>').join('') + '</tbody></table></div>';
  }
  h += '<h4>时间限制（秒，0 = 不限；超时将终止执行并记为失败）</h4><input id="ex-timeout" type="number" min="0" max="604800" step="1" class="mono" style="width:160px" value="' + esc(String(s.timeoutSec || 0)) + '">';
  h += foot('<span class="hint foot-hint">执行后可实时查看输出，支持中途取消；全程记录到执行历史。</span>' +
    '<button class="btn" data-act="startExec" data-id="' + esc(s.id) + '"' + (targets.length ? '' : ' disabled') + '>开始执行</button>');
  modal('执行：' + s.name, h, 860);
  exSvcHint();
}

function exSvcHint() {
  const sel = $('#ex-svc'), hint = $('#ex-svc-hint');
  if (!sel || !hint) return;
  const v = findBy(services, sel.value);
  hint.textContent = '将注入 SERVICE_URL=' + (v ? svcUrl(v) : '');
}

// Builds the argument line and environment of a run from the dialog's boxes.
function execArgs(s) {
  const L = langOf(s);
  const win = s.os === 'windows' && L !== 'api';
  let args = ($('#ex-args') ? $('#ex-args').value : '').trim();
  const env = {};
  const boxes = $$('.modal-bd .pval');
  if (win) {
    const parts = [];
    for (const b of boxes) {
      const p = s.params[Number(b.dataset.i)];
      const v = b.value;
      if (!v) continue;
      if (isSwitch(p)) {
        if (v.trim().toLowerCase() === 'true') parts.push('-' + p.name);
      } else if (p.secret) {
        // A password reaches the script through its environment, never on the command line:
        // PowerShell reads the variable when it evaluates the argument.
        env[p.name] = v;
        parts.push('-' + p.name + ' $env:' + p.name);
      } else {
        parts.push('-' + p.name + ' ' + (/\s/.test(v) ? '"' + v + '"' : v));
      }
    }
    args = (parts.join(' ') + ' ' + args).trim();
  } else {
    for (const b of boxes) {
      const p = s.params[Number(b.dataset.i)];
      if (b.value.trim()) env[p.name] = b.value.trim();
    }
  }
  return { args, env };
}

// The run dialog's time limit in whole seconds (0: none), or null when the box holds
// something else.
function execTimeout() {
  const box = $('#ex-timeout');
  if (!box) return 0;
  const v = box.value.trim();
  if (v === '') return 0;
  if (!/^\d+$/.test(v) || Number(v) > 604800) return null;
  return Number(v);
}

async function startExec(btn) {
  const s = findBy(scripts, btn.dataset.id);
  if (!s) return;
  const chosen = $$('.modal-bd [data-target]').filter(c => c.checked).map(c => ({ target: c.dataset.target, label: c.dataset.label }));
  if (!chosen.length) { toast('请至少选择一个执行目标', 'bad'); return; }
  const { args, env } = execArgs(s);
  const serviceId = $('#ex-svc') ? $('#ex-svc').value : '';
  if (s.risk === 'destructive') {
    const ok = await askConfirm('确认在所选 ' + chosen.length + ' 个目标上执行高危脚本「' + s.name + '」？', { title: '高危脚本执行', ok: '执行' });
    if (!ok) return;
  }
  const limit = execTimeout();
  if (limit === null) { toast('时间限制需为 0~604800 之间的整数秒', 'bad'); return; }
  const req = { scriptId: s.id, args, env, serviceId, timeoutSec: limit };
  if (chosen.length === 1) {
    let run;
    try {
      btn.disabled = true;
      run = await api('/api/runs', { method: 'POST', body: Object.assign({ target: chosen[0].target }, req) });
    } catch (e) {
      btn.disabled = false;
      toast('启动失败：' + e.message, 'bad');
      return;
    }
    closeModal();
    openRun(run.id);
    reloadFor('runs');
    return;
  }
  btn.disabled = true;
  let batch;
  try {
    batch = await api('/api/batches', { method: 'POST', body: Object.assign({ targets: chosen.map(c => c.target) }, req) });
  } catch (e) {
    btn.disabled = false;
    toast('启动失败：' + e.message, 'bad');
    return;
  }
  closeModal();
  openBatch(batch.id);
  reloadFor('runs');
}

function gotoDoc(id) {
  closeModal();
  view = 'docs';
  render();
  setTimeout(() => openDoc(id), 50);
}

Object.assign(ACT, {
  importScript: () => $('#scriptFile').click(),
  openExec: el => openExec(el.dataset.id),
  openDetail: el => openDetail(el.dataset.id),
  editScript: el => openScriptEdit(el.dataset.id),
  exportScript: el => { location.href = '/api/scripts/' + encodeURIComponent(el.dataset.id) + '/export'; },
  delScript: el => delScript(el.dataset.id),
  openRevisions: el => openRevisions(el.dataset.id),
  revPreview: el => revPreview(el),
  revRestore: el => revRestore(el),
  saveScript: () => saveScript(),
  startExec: el => startExec(el),
  gotoDoc: el => gotoDoc(el.dataset.id),
  tab: el => {
    const root = el.closest('.modal-b');
    for (const t of $$('.tab', root)) t.classList.toggle('on', t === el);
    for (const p of $$('.tabp', root)) p.classList.toggle('hide', p.dataset.tabp !== el.dataset.tab);
  },
});
Object.assign(CHG, {
  scriptFile: el => importScriptFile(el),
  seLang: el => applyLang(el.value),
  exSvc: () => exSvcHint(),
});
Object.assign(INP, {
  // The search box stays as it is while typing: only the grid and the count follow it.
  libQ: el => { filt.q = el.value; drawLibGrid(0); },
  seFile: el => {
    const L = langByExtJs(el.value);
    const sel = $('#se-lang');
    if (L && sel && !sel.disabled) { sel.value = L; applyLang(L); }
    seFileTaken();
  },
});
