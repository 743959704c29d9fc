// Service registry: filterable cards, reachability probe and the editor.

function serviceMatches(s) {
  if (sfilt.proto && s.protocol !== sfilt.proto) return false;
  if (sfilt.env && s.env !== sfilt.env) return false;
  if (sfilt.q) {
    const hay = ((s.name || '') + (s.host || '') + (s.desc || '') + svcUrl(s)).toLowerCase();
    if (!hay.includes(sfilt.q.toLowerCase())) return false;
  }
  return true;
}

function renderServices(el) {
  const protos = [...new Set(services.map(s => s.protocol || ''))].sort();
  const envs = [...new Set(services.map(s => s.env).filter(Boolean))].sort();
  const list = services.filter(serviceMatches);
  const bar = '<div class="toolbar">' +
    '<select data-chg="sfilt" data-k="proto">' + opts([['', '全部协议']].concat(protos.map(p => [p, p])), sfilt.proto) + '</select>' +
    '<select data-chg="sfilt" data-k="env">' + opts([['', '全部环境']].concat(envs.map(p => [p, p])), sfilt.env) + '</select>' +
    '<div class="search"><input id="svcQ" data-inp="sfiltQ" data-k="q" placeholder="搜索名称/地址/URL..." value="' + esc(sfilt.q) + '"></div>' +
    '<span class="count">共 ' + list.length + ' 个服务</span><span class="spacer"></span>' +
    '<button class="btn" data-act="newService">新增服务</button></div>' +
    '<div class="hint svc-hint">服务是脚本面向的目标端点（如 Playwright 被测站点）：执行时以环境变量注入 SERVICE_URL / SERVICE_HOST / SERVICE_PORT 等；在脚本编辑弹窗中关联。</div>';
  const cards = list.map(s => {
    const id = esc(s.id);
    return '<div class="card svc-card" data-svc-card="' + id + '"><h3>' + esc(s.name) + '</h3>' +
      '<div class="badges">' + badge(s.protocol) + (s.env ? badge(s.env) : '') + '<span class="svc-pill"></span></div>' +
      '<p class="desc">' + (s.desc ? esc(s.desc) : '<span class="dim">无描述</span>') + '</p>' +
      '<div class="codeline">' + esc(svcUrl(s)) + '</div><div class="btns">' +
      '<button class="btn ghost sm" data-act="probeService" data-id="' + id + '">测试连接</button>' +
      '<button class="btn ghost sm" data-act="editService" data-id="' + id + '">编辑</button>' +
      '<button class="btn danger sm" data-act="delService" data-id="' + id + '">删除</button></div></div>';
  }).join('');
  drawView(el, bar + (list.length ? '<div class="grid">' + cards + '</div>' : '<div class="sec">' + empty('暂无服务，点右上「新增服务」登记第一个目标端点') + '</div>'));
}

async function probeService(btn) {
  const card = btn.closest('.card');
  const slot = $('.svc-pill', card);
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = '探测中...';
  try {
    const r = await api('/api/services/' + encodeURIComponent(btn.dataset.id) + '/probe', { method: 'POST' });
    slot.innerHTML = pill(r.ok ? 'online' : 'offline', (r.detail || '') + ' · ' + r.ms + 'ms');
  } catch (e) {
    slot.innerHTML = pill('offline', e.message);
  }
  if (slot.firstElementChild) slot.firstElementChild.title = slot.textContent;
  btn.disabled = false;
  btn.textContent = label;
}

function openServiceEdit(id) {
  const old = id ? findBy(services, id) : null;
  const s = old || { name: '', protocol: 'http', host: '', port: 0, path: '', env: '', desc: '' };
  const dl = (i, list) => '<datalist id="' + i + '">' + list.map(v => '<option value="' + esc(v) + '">').join('') + '</datalist>';
  const body = '<div class="form">' +
    fld('名称', '<input id="sv-name" placeholder="如：商城测试站点" value="' + esc(s.name) + '">') +
    fld('协议', '<input id="sv-proto" list="sv-protos" data-inp="svPreview" value="' + esc(s.protocol || 'http') + '">' +
      dl('sv-protos', ['http', 'https', 'tcp', 'udp', 'ssh', 'mysql', 'redis', 'postgresql'])) +
    fld('IP / 域名', '<input id="sv-host" data-inp="svPreview" placeholder="如：192.168.1.20 或 shop.test.local" value="' + esc(s.host) + '">') +
    fld('端口（0 = 协议默认）', '<input id="sv-port" type="number" min="0" max="65535" data-inp="svPreview" value="' + esc(s.port || 0) + '">') +
    fld('URL 路径', '<input id="sv-path" data-inp="svPreview" placeholder="/ 或 /api/v1" value="' + esc(s.path) + '">') +
    fld('环境标签', '<input id="sv-env" list="sv-envs" placeholder="测试" value="' + esc(s.env) + '">' + dl('sv-envs', ['测试', '预发', '生产'])) +
    fld('描述', '<input id="sv-desc" value="' + esc(s.desc) + '">', 'full') +
    fld('URL 预览', '<div class="codeline" id="sv-preview"></div>', 'full') + '</div>' +
    foot('<button class="btn ghost" data-act="closeModal">取消</button><button class="btn" data-act="saveService" data-save>保存服务</button>');
  const bd = modal(old ? '编辑服务' : '新增服务', body, 680);
  bd._svc = old;
  svPreview();
}

function svForm() {
  const port = parseInt($('#sv-port').value, 10);
  return {
    name: $('#sv-name').value.trim(), protocol: $('#sv-proto').value.trim().toLowerCase(), host: $('#sv-host').value.trim(),
    port: isNaN(port) ? 0 : port, path: $('#sv-path').value.trim(), env: $('#sv-env').value.trim(), desc: $('#sv-desc').value.trim(),
  };
}
function svPreview() { $('#sv-preview').textContent = svcUrl(svForm()); }

async function saveService() {
  const old = $('.modal-bd')._svc;
  const f = svForm();
  if (!f.name || !f.host || !f.protocol) { toast('名称 / 协议 / 地址必填', 'bad'); return; }
  try {
    if (old) await api('/api/services/' + encodeURIComponent(old.id), { method: 'PUT', body: Object.assign({ id: old.id }, f) });
    else await api('/api/services', { method: 'POST', body: f });
  } catch (e) { toast(e.message, 'bad'); return; }
  closeModal();
  await refresh();
  toast(old ? '已更新' : '已保存', 'ok');
}

async function delService(id) {
  const s = findBy(services, id);
  const ok = await askConfirm('删除服务「' + (s ? s.name : id) + '」？脚本关联将同步解除。', { title: '删除服务', ok: '删除' });
  if (!ok) return;
  try { await api('/api/services/' + encodeURIComponent(id), { method: 'DELETE' }); } catch (e) { toast(e.message, 'bad'); return; }
  await refresh();
  toast('已删除');
}

Object.assign(ACT, {
  newService: () => openServiceEdit(''),
  editService: el => openServiceEdit(el.dataset.id),
  delService: el => delService(el.dataset.id),
  probeService: el => probeService(el),
  saveService: () => saveService(),
});
Object.assign(INP, { svPreview: () => svPreview() });
