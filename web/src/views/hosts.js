// Hosts: the two system columns, probing, the connection test, the editor and Remote Desktop.

const HOST_ST = { online: ['online', '在线'], offline: ['offline', '离线'], probing: ['probing', '探测中'] };
function hostPill(h) {
  const p = HOST_ST[h.status] || ['probing', '未探测'];
  // A stored password that this user's key can't read stays on disk; runs need a new one.
  return pill(p[0], p[1]) + (h.passwordUnreadable ? ' ' + pill('offline', '密码无法解密') : '') +
    (h.keyUnreadable ? ' ' + pill('offline', '私钥无法解密') : '');
}

const AUTH_NAMES = [['password', '密码'], ['key', '私钥'], ['agent', 'SSH 代理']];
function authName(h) { return lbl(Object.fromEntries(AUTH_NAMES), h.authMethod || 'password'); }

// How the host is reached, for the name cell: user, channel, SSH login method, jump host.
function hostVia(h) {
  if (h.transport === 'winrm') return esc(h.user) + ' · WinRM';
  const jump = h.jumpHostId ? findBy(hosts, h.jumpHostId) : null;
  return esc(h.user) + ' · SSH · ' + esc(authName(h)) +
    (h.jumpHostId ? ' · 经 ' + esc(jump ? jump.name : h.jumpHostId) : '');
}

// The status as a dot in the name cell too: it stays in view however narrow the table's
// window is, where the status column may need a sideways scroll.
function hostDot(h) {
  const p = HOST_ST[h.status] || ['probing', '未探测'];
  return '<span class="hdot ' + p[0] + '" title="' + p[1] + '" aria-label="' + p[1] + '"></span>';
}

function hostTable(os) {
  const list = hosts.filter(h => h.os === os);
  const rows = list.map(h => {
    const id = esc(h.id);
    const btns = '<button class="btn ghost sm" data-act="testHost" data-id="' + id + '">测试连接</button>' +
      (os === 'linux' ? '<button class="btn ghost sm" data-act="openConsole" data-id="' + id + '">控制台</button>'
        : '<button class="btn ghost sm" data-act="rdpHost" data-id="' + id + '">远程桌面</button>') +
      '<button class="btn ghost sm" data-act="editHost" data-id="' + id + '">编辑</button>' +
      '<button class="btn danger sm" data-act="delHost" data-id="' + id + '">删除</button>';
    return '<tr><td>' + hostDot(h) + '<b>' + esc(h.name) + '</b> <span class="dim host-via">' + hostVia(h) + '</span></td>' +
      '<td class="mono-s">' + esc(h.addr) + ':' + esc(h.port) + '</td>' +
      '<td>' + (h.probeOS ? '<span class="probe-os" title="' + esc(h.probeOS) + '">' + esc(h.probeOS) + '</span>' : '<span class="dim">未知</span>') + '</td>' +
      '<td>' + hostPill(h) + '</td><td class="pin"><div class="btns nowrap">' + btns + '</div></td></tr>';
  }).join('');
  const body = list.length
    ? '<div class="tbl-wrap"><table class="tbl nowrap"><thead><tr><th>名称</th><th>地址</th><th>操作系统</th><th>状态</th><th class="pin">操作</th></tr></thead><tbody>' + rows + '</tbody></table></div>'
    : empty('暂无 ' + lbl(OSN, os) + ' 主机');
  return section(esc(lbl(OSN, os)) + ' 主机', '<span class="count">共 ' + list.length + ' 台</span>', body);
}

function renderHosts(el) {
  const help = helpPanel('help-hosts', [
    ['执行通道', '#5b8cff', 'Linux 经 SSH 在远端 bash 执行；Windows 默认 <code>WinRM</code>（PowerShell Remoting），可改选 SSH（OpenSSH Server）；选"本机"则直接 PowerShell 执行。'],
    ['WinRM 前提', '#f5b83d', '目标机需管理员执行 <code>Enable-PSRemoting</code> / <code>winrm quickconfig</code> 并放行 5985/5986；HTTP 通道走 NTLM 消息加密。'],
    ['远程桌面', '#3ecf8e', 'Windows 主机的"远程桌面"按钮先把账号密码写入 Windows 凭据管理器（<code>TERMSRV</code>），再拉起 <code>mstsc</code> 自动登录（默认 3389 端口）；凭据可在系统凭据管理器中删除。'],
    ['远程控制台', '#5b8cff', 'Linux 主机的"控制台"按钮打开内置网页终端（WebSocket + SSH PTY，自动登录，凭据不出本机）；检测到本机已安装 Xshell / MobaXterm / Windows Terminal 时，可一键改用本地终端工具打开（预填地址/端口/账号，密码交互输入；需自动登录请用网页终端）。'],
    ['状态与系统探测', '#ff6b6b', '保存主机时自动测试连接并探测系统类型/版本（Linux 读 os-release，Windows 读 Win32_OperatingSystem）；探测失败显"未知"，连接失败记"离线"。凭据仅保存在本机 <code>data/hosts.json</code>，请勿将数据目录提交到代码库。'],
  ]);
  drawView(el, section('主机管理', helpBtn('help-hosts') + '<div class="right"><button class="btn ghost" data-act="probeAll">刷新状态</button>' +
    '<button class="btn" data-act="newHost">添加主机</button></div>', help, 'sec-slim') +
    '<div class="host-cols">' + hostTable('linux') + hostTable('windows') + '</div>');
}

async function probeAll(btn) {
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = '探测中...';
  try {
    await api('/api/hosts/probe', { method: 'POST' });
  } catch (e) {
    toast(e.message, 'bad');
    btn.disabled = false;
    btn.textContent = label;
    return;
  }
  await reloadFor('hosts');
  if (btn.isConnected) { btn.disabled = false; btn.textContent = label; }
  toast('主机状态已刷新', 'ok');
}

async function waitProbe() {
  for (let i = 0; i < 8; i++) {
    await sleep(2000);
    try { await loadAll(); } catch (_) { continue; }
    if (view === 'hosts') render();
    if (!hosts.some(h => h.status === 'probing')) return;
  }
}

async function testHost(btn) {
  const id = btn.dataset.id;
  btn.disabled = true;
  btn.textContent = '测试中...';
  let r;
  try {
    r = await api('/api/hosts/' + encodeURIComponent(id) + '/test', { method: 'POST' });
  } catch (e) {
    toast(e.message, 'bad');
    if (btn.isConnected) { btn.disabled = false; btn.textContent = '测试连接'; }
    return;
  }
  await reloadFor('hosts');
  if (btn.isConnected) { btn.disabled = false; btn.textContent = '测试连接'; }
  if (r.ok) toast('连接成功' + (r.method ? '（' + r.method + '认证）' : '') + (r.probeOS ? ' · ' + r.probeOS : ''), 'ok');
  else toast('连接失败：' + (r.error || r.output || ''), 'bad');
}

async function delHost(id) {
  const ok = await askConfirm('确认删除该主机？其凭据与探测记录将一并移除。', { title: '删除主机', ok: '删除' });
  if (!ok) return;
  try { await api('/api/hosts/' + encodeURIComponent(id), { method: 'DELETE' }); } catch (e) { toast(e.message, 'bad'); return; }
  await refresh();
}

async function rdpHost(id) {
  try {
    const r = await api('/api/hosts/' + encodeURIComponent(id) + '/rdp', { method: 'POST' });
    toast((r.cred ? '已写入凭据，mstsc 自动登录 → ' : '已拉起 mstsc → ') + r.target, 'ok');
  } catch (e) { toast(e.message, 'bad'); }
}

// Host editor. The stored password is never shown: an empty box keeps it.
function openHostEdit(id) {
  const old = id ? findBy(hosts, id) : null;
  const h = old || { id: '', name: '', addr: '', port: 0, user: 'root', os: 'linux', transport: '', https: false };
  const ch = h.os === 'linux' ? 'ssh' : (h.transport === 'ssh' ? 'ssh' : 'winrm');
  const body = '<div class="form" id="host-form">' +
    fld('名称', '<input id="he-name" placeholder="如：达梦测试机" value="' + esc(h.name) + '">') +
    fld('系统类型', '<select id="he-os" data-chg="heSync">' + opts([['linux', 'Linux'], ['windows', 'Windows']], h.os) + '</select>') +
    fld('地址 (IP/域名)', '<input id="he-addr" value="' + esc(h.addr) + '">') +
    fld('管理端口', '<input id="he-port" type="number" min="0" max="65535" placeholder="自动：SSH 22 / WinRM 5985" value="' + (h.port ? esc(h.port) : '') + '">') +
    fld('执行通道', '<select id="he-ch" data-chg="heSync">' + opts([['winrm', 'WinRM (PowerShell Remoting)'], ['ssh', 'SSH (OpenSSH Server)']], ch) + '</select>', 'he-ch') +
    fld('WinRM 加密', '<select id="he-https" data-chg="heSync">' + opts([['0', 'HTTP (5985)'], ['1', 'HTTPS (5986)']], h.https ? '1' : '0') + '</select>', 'he-https') +
    fld('用户名', '<input id="he-user" value="' + esc(h.user) + '">') +
    fld('认证方式', '<select id="he-auth" data-chg="heAuth">' + opts(AUTH_NAMES, h.authMethod || 'password') + '</select>', 'he-auth') +
    fld('<span id="he-pass-l">密码</span>' + (old && old.passwordUnreadable ? '（已保存的密码无法用本机密钥解密，请重新输入）' : old ? '（留空保持不变）' : ''), pwField('he-pass', '')) +
    fld('私钥（OpenSSH 格式：ed25519、ECDSA、RSA）' + (old && old.keyUnreadable ? '（已保存的私钥无法用本机密钥解密，请重新填写）' : ''),
      '<textarea id="he-key" class="mono" rows="4" spellcheck="false" autocomplete="off" placeholder="' +
      (old && old.privateKey ? '已保存（留空保持不变）' : '粘贴私钥全文，或从文件读取') + '"></textarea>' +
      '<div class="he-keyfile"><label class="btn ghost sm">从文件读取<input type="file" id="he-keyfile" data-chg="heKeyFile" hidden></label></div>', 'full he-key') +
    fld('私钥口令' + (old && old.passphrase ? '（留空保持不变）' : '（私钥未加密时留空）'), pwField('he-phrase', ''), 'he-phrase') +
    fld('跳板机', '<select id="he-jump">' + opts([['', '不使用（直接连接）']].concat(jumpChoices(h)), h.jumpHostId || '') + '</select>', 'he-jump') +
    '<div class="fld full"><div class="hint infobox" id="he-hint"></div></div></div>' +
    foot('<button class="btn ghost" data-act="closeModal">取消</button><button class="btn ghost" data-act="heTest">测试连接</button><button class="btn" data-act="heSave" data-save>保存</button>');
  const bd = modal(old ? (old.name ? '编辑主机 · ' + old.name : '编辑主机') : '添加主机', body, 720);
  bd.dataset.locked = '1';
  bd._host = h;
  bd._os = h.os;
  if (!h.port) $('#he-port').value = hostDefaultPort();
  heVis();
}

// The hosts this one may go through: SSH hosts other than itself that are reached directly and
// that no other host goes through this one to reach (one level of jump host only).
function jumpChoices(h) {
  if (h.id && hosts.some(o => o.jumpHostId === h.id)) return [];
  return hosts.filter(o => o.id !== h.id && o.transport !== 'winrm' && !o.jumpHostId)
    .map(o => [o.id, o.name + '（' + o.user + '@' + o.addr + ':' + o.port + '）']);
}

function hostDefaultPort() {
  if ($('#he-os').value === 'linux') return 22;
  if ($('#he-ch').value === 'ssh') return 22;
  return $('#he-https').value === '1' ? 5986 : 5985;
}

function heVis() {
  const linux = $('#he-os').value === 'linux';
  const ssh = $('#he-ch').value === 'ssh';
  $('.he-ch').classList.toggle('hide', linux);
  $('.he-ch').classList.toggle('full', !linux && ssh);
  $('.he-https').classList.toggle('hide', linux || ssh);
  // Keys, the agent and jump hosts are SSH matters; WinRM logs in with the password.
  const overSsh = linux || ssh;
  const auth = overSsh ? $('#he-auth').value : 'password';
  $('.he-auth').classList.toggle('hide', !overSsh);
  $('.he-jump').classList.toggle('hide', !overSsh);
  $('.he-key').classList.toggle('hide', auth !== 'key');
  $('.he-phrase').classList.toggle('hide', auth !== 'key');
  $('#he-pass-l').textContent = auth === 'password' ? '密码' : '密码（可选，' + (auth === 'key' ? '私钥' : '代理') + '登录失败时使用）';
  $('#he-hint').textContent = (linux ? 'Linux 固定 SSH 通道（OpenSSH Server），默认端口 22。'
    : ssh ? 'Windows SSH 通道需目标机安装 OpenSSH Server，默认端口 22。'
      : 'WinRM 需目标机管理员执行 Enable-PSRemoting -Force 并放行端口；HTTP(5985) 走 NTLM 消息加密，HTTPS(5986) 需目标机配置证书。') +
    (auth === 'key' ? '私钥与口令加密保存在本机，不会出现在列表、日志与导出包中。' : '') +
    (auth === 'agent' ? '使用启动本程序的会话中的 SSH 代理（SSH_AUTH_SOCK）。' : '');
}

// Reads a chosen key file into the key box; the file itself is not kept.
async function heKeyFile(input) {
  const f = input.files && input.files[0];
  if (!f) return;
  if (f.size > 64 * 1024) { toast('私钥文件过大（超过 64 KB），请确认选择的是私钥文件', 'bad'); input.value = ''; return; }
  $('#he-key').value = await f.text();
  input.value = '';
}

// Keeps channel, encryption, user and port consistent after the system, channel or
// encryption changed; a port the operator typed (not a default) is kept.
function heSync() {
  const bd = $('.modal-bd');
  const os = $('#he-os').value;
  if (os === 'linux') $('#he-ch').value = 'ssh';
  if (os === 'windows' && bd._os === 'linux') { $('#he-ch').value = 'winrm'; $('#he-https').value = '0'; }
  bd._os = os;
  const user = $('#he-user');
  if (os === 'windows' && (user.value.trim() === '' || user.value.trim() === 'root')) user.value = 'Administrator';
  if (os === 'linux' && user.value.trim() === 'Administrator') user.value = 'root';
  const port = $('#he-port').value.trim();
  if (['', '0', '22', '5985', '5986'].includes(port)) $('#he-port').value = hostDefaultPort();
  heVis();
}

function heRecord() {
  const bd = $('.modal-bd');
  const os = $('#he-os').value;
  const port = parseInt($('#he-port').value, 10);
  const rec = {
    id: bd._host.id || '', addr: $('#he-addr').value.trim(), port: isNaN(port) ? 0 : port, user: $('#he-user').value.trim(),
    password: $('#he-pass').value, os, transport: os === 'linux' ? 'ssh' : $('#he-ch').value,
    https: os === 'linux' ? false : $('#he-https').value === '1',
  };
  if (rec.transport === 'ssh') {
    // Empty key and passphrase boxes keep what is stored.
    rec.authMethod = $('#he-auth').value;
    if (rec.authMethod === 'key') { rec.privateKey = $('#he-key').value; rec.passphrase = $('#he-phrase').value; }
    rec.jumpHostId = $('#he-jump').value;
  }
  return rec;
}

// The server's rule for addresses: an IPv4 address, an IPv6 address, or a host name of
// labels of letters, digits, hyphens and underscores (not all labels numbers).
const BAD_ADDR = '地址须为主机名或 IP 地址，如 192.168.1.10、db01.example.com 或 fe80::1';
function validAddr(a) {
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(a)) return a.split('.').every(p => Number(p) <= 255 && !(p.length > 1 && p[0] === '0'));
  if (a.includes(':')) {
    if (!/^[0-9a-fA-F:.]+$/.test(a)) return false;
    try { new URL('http://[' + a + ']/'); return true; } catch (_) { return false; }
  }
  if (!a || a.length > 253) return false;
  const labels = a.split('.');
  return labels.every(l => /^[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$/.test(l)) && !labels.every(l => /^\d+$/.test(l));
}

async function heTest(btn) {
  const rec = heRecord();
  if (!rec.addr || !rec.user) { toast('请先填写地址与用户名', 'bad'); return; }
  if (!validAddr(rec.addr)) { toast(BAD_ADDR, 'bad'); return; }
  btn.disabled = true;
  btn.textContent = '测试中...';
  try {
    const r = await api('/api/hosts/test', { method: 'POST', body: rec });
    if (r.ok) toast('连接成功' + (r.method ? '（' + r.method + '认证）' : '') + '：' + String(r.output || '').split('\n')[0], 'ok');
    else toast('连接失败：' + (r.error || r.output || ''), 'bad');
  } catch (e) {
    toast('连接失败：' + e.message, 'bad');
  } finally {
    if (btn.isConnected) { btn.disabled = false; btn.textContent = '测试连接'; }
  }
}

async function heSave() {
  const rec = Object.assign(heRecord(), { name: $('#he-name').value.trim() });
  if (rec.addr && !validAddr(rec.addr)) { toast(BAD_ADDR, 'bad'); return; }
  try { await api('/api/hosts', { method: 'POST', body: rec }); } catch (e) { toast(e.message, 'bad'); return; }
  closeModal();
  await refresh();
  toast('已保存，后台测试连接并探测系统', 'ok');
  waitProbe();
}

Object.assign(ACT, {
  testHost: el => testHost(el),
  editHost: el => openHostEdit(el.dataset.id),
  delHost: el => delHost(el.dataset.id),
  rdpHost: el => rdpHost(el.dataset.id),
  openConsole: el => openConsole(el.dataset.id),
  heTest: el => heTest(el),
  heSave: () => heSave(),
});
Object.assign(CHG, { heSync: () => heSync(), heAuth: () => heVis(), heKeyFile: el => heKeyFile(el) });
