// The terminal window: xterm.js in the page, relayed to an SSH shell over a WebSocket.

let xtermLoading = null;
// The terminal assets load on first use only, so ordinary page loads stay light.
function loadXterm() {
  if (window.Terminal && window.FitAddon) return Promise.resolve();
  if (xtermLoading) return xtermLoading;
  const add = src => new Promise((ok, fail) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = ok;
    s.onerror = () => fail(new Error('加载终端组件失败：' + src));
    document.head.appendChild(s);
  });
  xtermLoading = add('/assets/xterm.js').then(() => add('/assets/addon-fit.js')).catch(e => { xtermLoading = null; throw e; });
  return xtermLoading;
}

async function openConsole(id) {
  const h = findBy(hosts, id);
  if (!h) { toast('主机不存在', 'bad'); return; }
  let tools = [];
  try {
    const r = await api('/api/console/tools');
    tools = Array.isArray(r.tools) ? r.tools : [];
  } catch (_) { tools = []; }
  try { await loadXterm(); } catch (e) { toast(e.message, 'bad'); return; }
  const bar = '<div class="con-bar"><span class="con-status" id="con-status">连接中…</span><span class="spacer"></span>' +
    tools.map(t => '<button class="btn ghost sm" data-act="conLocal" data-id="' + esc(h.id) + '" data-tool="' + esc(t.id) + '">用 ' + esc(t.name) + ' 打开</button>').join('') +
    '<button class="btn sm hide" id="con-re">重连</button></div><div class="con-term" id="con-term"></div>';
  const bd = modal('远程控制台 · ' + h.name, bar, 900);
  bd.dataset.locked = '1';
  bd.classList.add('con-modal');
  const status = $('#con-status', bd), re = $('#con-re', bd), area = $('#con-term', bd);
  const setStatus = (t, cls) => { status.textContent = t; status.className = 'con-status ' + (cls || ''); };
  const term = new window.Terminal({
    cursorBlink: true, fontSize: 13, fontFamily: 'Consolas, Menlo, monospace', scrollback: 5000,
    theme: { background: '#0d1117', foreground: '#d6e2f0', cursor: '#5b8cff', selectionBackground: '#2b4a77' },
  });
  const FitCtor = window.FitAddon.FitAddon || window.FitAddon;
  const fit = new FitCtor();
  term.loadAddon(fit);
  term.open(area);
  try { fit.fit(); } catch (_) { /* not laid out yet */ }
  let ws = null;
  const enc = new TextEncoder();
  const isOpen = () => ws && ws.readyState === WebSocket.OPEN;
  term.onData(d => { if (isOpen()) ws.send(enc.encode(d)); });
  term.onResize(({ cols, rows }) => { if (isOpen()) ws.send(JSON.stringify({ type: 'resize', cols, rows })); });
  const connect = () => {
    re.classList.add('hide');
    setStatus('连接中…');
    const proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const sock = new WebSocket(proto + location.host + '/api/hosts/' + encodeURIComponent(h.id) + '/console');
    sock.binaryType = 'arraybuffer';
    ws = sock;
    sock.onopen = () => {
      setStatus('已连接 · ' + h.user + '@' + h.addr + ':' + h.port, 'ok');
      sock.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
      term.focus();
    };
    sock.onmessage = ev => {
      if (typeof ev.data === 'string') {
        let m;
        try { m = JSON.parse(ev.data); } catch (_) { m = {}; }
        if (!m || typeof m !== 'object') m = {};
        if (m.type === 'error') {
          setStatus('连接失败', 'bad');
          term.write('\r\n\x1b[31m' + String(m.msg || '') + '\x1b[0m\r\n');
          re.classList.remove('hide');
        } else if (m.type === 'exit') {
          setStatus('会话已结束', 'warn');
          re.classList.remove('hide');
        }
        return;
      }
      term.write(new Uint8Array(ev.data));
    };
    sock.onclose = () => {
      if (ws !== sock) return;
      const t = status.textContent;
      if (!t.includes('失败') && !t.includes('结束')) setStatus('连接断开', 'bad');
      re.classList.remove('hide');
    };
  };
  re.addEventListener('click', () => {
    if (ws) { const old = ws; ws = null; try { old.close(); } catch (_) { /* gone */ } }
    term.reset();
    term.clear();
    connect();
  });
  const ro = new ResizeObserver(() => { try { fit.fit(); } catch (_) { /* ignore */ } });
  ro.observe(area);
  bd._live.push({
    close: () => {
      ro.disconnect();
      if (ws) { const old = ws; ws = null; try { old.close(); } catch (_) { /* gone */ } }
      term.dispose();
    },
  });
  connect();
}

async function conLocal(btn) {
  try {
    const r = await api('/api/hosts/' + encodeURIComponent(btn.dataset.id) + '/console/open', { method: 'POST', body: { tool: btn.dataset.tool } });
    toast('已拉起 ' + r.tool, 'ok');
  } catch (e) { toast(e.message, 'bad'); }
}

Object.assign(ACT, { conLocal: el => conLocal(el) });
