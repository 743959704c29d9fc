// Small helpers shared by all views.
function $(sel, root) { return (root || document).querySelector(sel); }
function $$(sel, root) { return Array.from((root || document).querySelectorAll(sel)); }

// Text form of a value, safe in markup text and in quoted attribute values.
function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function langByExtJs(file) {
  const f = String(file || '').toLowerCase();
  if (f.endsWith('.api.json')) return 'api';
  if (f.endsWith('.sh')) return 'bash';
  if (f.endsWith('.py')) return 'python';
  if (f.endsWith('.js') || f.endsWith('.mjs')) return 'playwright';
  if (f.endsWith('.groovy')) return 'groovy';
  if (f.endsWith('.ps1') || f.endsWith('.psm1') || f.endsWith('.bat')) return 'powershell';
  return '';
}
function langOf(s) { return (s && s.lang) || langByExtJs(s && s.file) || 'powershell'; }

function appOpts() {
  const out = [];
  for (const s of scripts) if (s.app && !out.includes(s.app)) out.push(s.app);
  const i = out.indexOf('general');
  if (i >= 0) { out.splice(i, 1); out.push('general'); }
  return out;
}

function svcUrl(s) {
  const proto = (s && s.protocol) || 'http';
  const port = Number((s && s.port) || 0);
  let u = proto + '://' + ((s && s.host) || '');
  if (port > 0 && !(port === 80 && proto === 'http') && !(port === 443 && proto === 'https')) u += ':' + port;
  let p = (s && s.path) || '';
  if (p && !p.startsWith('/')) p = '/' + p;
  return u + p;
}

function badges(s) {
  const b = (cls, text) => '<span class="badge ' + esc(cls) + '">' + esc(text) + '</span>';
  const L = langOf(s);
  let h = b(s.os, lbl(OSN, s.os)) + b('lg-' + L, lbl(LANG, L)) + b(s.app, lbl(APP, s.app)) +
    b('cat', lbl(CAT, s.category)) + b(s.risk, lbl(RISK, s.risk));
  if (s.admin) h += b('admin', '需管理员');
  if (s.custom) h += b('', '自定义');
  return '<div class="badges">' + h + '</div>';
}
function badge(text, cls) { return '<span class="badge ' + esc(cls || '') + '">' + esc(text) + '</span>'; }
function pill(cls, text) { return '<span class="pill ' + esc(cls) + '">' + esc(text) + '</span>'; }

// Time stamps beginning with "0001" are the zero time: unset.
function isZero(t) { return !t || String(t).startsWith('0001'); }
function fmtTime(t) {
  if (isZero(t)) return '';
  const d = new Date(t);
  if (isNaN(d)) return String(t);
  return d.toLocaleString('zh-CN', { hour12: false });
}
function pad2(n) { return String(n).padStart(2, '0'); }
function fmtShort(t) {
  if (isZero(t)) return '';
  const d = new Date(t);
  if (isNaN(d)) return '';
  return pad2(d.getMonth() + 1) + '/' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
function findBy(list, id) { return list.find(x => x.id === id); }
function empty(text) { return '<div class="empty">' + esc(text) + '</div>'; }

// Lists that arrive as null become empty lists so no view has to guard them.
function fixScript(s) {
  for (const k of ['params', 'docs', 'files', 'services']) if (!Array.isArray(s[k])) s[k] = [];
  return s;
}
