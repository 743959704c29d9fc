// Toasts, windows, the confirmation dialog and the small shared controls.

let toastTimer = 0;
function toast(msg, kind) {
  const old = $('#toast');
  if (old) old.remove();
  clearTimeout(toastTimer);
  const t = document.createElement('div');
  t.id = 'toast';
  t.className = 'toast' + (kind ? ' ' + kind : '');
  t.textContent = msg;
  document.body.appendChild(t);
  toastTimer = setTimeout(() => t.remove(), kind ? 4200 : 2600);
}

// Opens one window (closing any other); yields the backdrop. Callers may push
// objects with a close() into bd._live and set bd.dataset.locked.
function modal(title, body, wide) {
  closeModal();
  const bd = document.createElement('div');
  bd.className = 'modal-bd';
  bd._live = [];
  let w = 860;
  if (wide === true) w = 1000;
  else if (typeof wide === 'number' && wide > 0) w = wide;
  bd.innerHTML = '<div class="modal" style="width:' + Math.round(w) + 'px">' +
    '<div class="modal-h"><span class="modal-t">' + esc(title) + '</span>' +
    '<button class="x" data-act="closeModal" title="关闭">×</button></div>' +
    '<div class="modal-b">' + body + '</div></div>';
  bd.addEventListener('mousedown', e => { bd._down = e.target === bd; });
  bd.addEventListener('click', e => {
    if (e.target === bd && bd._down && bd.dataset.locked !== '1') closeModal();
  });
  document.body.appendChild(bd);
  return bd;
}

function closeModal() {
  for (const bd of $$('.modal-bd')) {
    for (const r of bd._live || []) { try { r.close(); } catch (_) { /* already closed */ } }
    bd._live = [];
    bd.remove();
  }
  if (window._es) { try { window._es.close(); } catch (_) { /* ignore */ } window._es = null; }
}
function modalBody() { return $('.modal-bd .modal-b'); }
function foot(html) { return '<div class="foot">' + html + '</div>'; }

function askConfirm(msg, opts) {
  const o = Object.assign({ title: '操作确认', ok: '确认', danger: true }, opts || {});
  return new Promise(resolve => {
    const ov = document.createElement('div');
    ov.className = 'confirm-bd';
    ov.innerHTML = '<div class="confirm" role="dialog">' +
      '<div class="modal-h"><span class="modal-t">' + esc(o.title) + '</span><button class="x" data-c="0" title="关闭">×</button></div>' +
      '<div class="confirm-b"><div class="confirm-ic ' + (o.danger ? 'bad' : 'warn') + '">' + (o.danger ? '!' : '?') + '</div>' +
      '<div class="confirm-m">' + esc(msg) + '</div></div>' +
      '<div class="foot"><button class="btn ghost" data-c="0">取消</button>' +
      '<button class="btn ' + (o.danger ? 'danger' : '') + '" data-c="1">' + esc(o.ok) + '</button></div></div>';
    const done = v => {
      document.removeEventListener('keydown', onKey, true);
      ov.remove();
      resolve(v);
    };
    const onKey = e => {
      if (e.key === 'Escape') { e.stopPropagation(); e.preventDefault(); done(false); }
    };
    ov.addEventListener('click', e => {
      e.stopPropagation();
      if (e.target === ov) return done(false);
      const b = e.target.closest('[data-c]');
      if (b) done(b.dataset.c === '1');
    });
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(ov);
    // A destructive action is never one Enter away: its dialog starts on "取消".
    ov.querySelector(o.danger ? '.foot [data-c="0"]' : '[data-c="1"]').focus();
  });
}

// Segmented buttons bound to one field of filt.
function seg(key, opts) {
  return '<div class="seg">' + opts.map(([v, label]) =>
    '<button class="' + (filt[key] === v ? 'on' : '') + '" data-act="seg" data-k="' + esc(key) + '" data-v="' + esc(v) + '">' +
    esc(label) + '</button>').join('') + '</div>';
}

function helpBtn(id) {
  return '<button class="help-btn" data-act="toggleHelp" data-panel="' + esc(id) + '" title="展开描述">?</button>';
}
function toggleHelp(btn, id) {
  const p = document.getElementById(id);
  if (!p) return;
  const open = p.classList.toggle('open');
  btn.classList.toggle('on', open);
  btn.title = open ? '收起描述' : '展开描述';
}
// A folded panel of notes: [title, colour, html] (html is fixed page text).
function helpPanel(id, notes) {
  return '<div class="help" id="' + esc(id) + '">' + notes.map(([t, c, h]) =>
    '<div class="note" style="border-left-color:' + c + '"><b>' + esc(t) + '</b><p>' + h + '</p></div>').join('') + '</div>';
}

const EYE_OPEN = '<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2"><path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z"/><circle cx="12" cy="12" r="3"/></svg>';
const EYE_OFF = '<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2"><path d="M17.9 17.9A10.7 10.7 0 0 1 12 19C5 19 1 12 1 12a19.8 19.8 0 0 1 5.1-5.9M9.9 5.2A10 10 0 0 1 12 5c7 0 11 7 11 7a19.6 19.6 0 0 1-2.2 3.2M14.1 14.1a3 3 0 1 1-4.2-4.2"/><path d="M1 1l22 22"/></svg>';
// A password box with the eye button that shows or hides its text.
function pwField(id, placeholder, style) {
  return '<div class="pw"' + (style ? ' style="' + style + '"' : '') + '><input type="password" id="' + esc(id) + '" autocomplete="new-password" placeholder="' + esc(placeholder || '') + '">' +
    '<button type="button" class="eye" data-act="eye" title="显示密码">' + EYE_OPEN + '</button></div>';
}
// The value box of a script parameter: a password box with the eye button for a secret one.
function paramBox(p, i, value, placeholder) {
  const attrs = ' class="mono pval" data-i="' + i + '" data-secret="' + (p.secret ? '1' : '') + '" placeholder="' + esc(placeholder) + '" value="' + esc(value) + '"';
  if (!p.secret) return '<input' + attrs + '>';
  return '<div class="pw"><input type="password" autocomplete="new-password"' + attrs + '>' +
    '<button type="button" class="eye" data-act="eye" title="显示密码">' + EYE_OPEN + '</button></div>';
}
function toggleEye(btn) {
  const inp = btn.parentElement.querySelector('input');
  const show = inp.type === 'password';
  inp.type = show ? 'text' : 'password';
  btn.title = show ? '隐藏密码' : '显示密码';
  btn.innerHTML = show ? EYE_OFF : EYE_OPEN;
}

function sw(checked, attrs, title) {
  return '<label class="switch"' + (title ? ' title="' + esc(title) + '"' : '') + '><input type="checkbox" ' + (attrs || '') + (checked ? ' checked' : '') + '><span></span></label>';
}
function chip(label, checked, attrs) {
  return '<label class="chip' + (checked ? ' on' : '') + '"><input type="checkbox" ' + (attrs || '') + (checked ? ' checked' : '') + '>' + label + '</label>';
}
function fld(label, control, cls) {
  return '<div class="fld ' + (cls || '') + '"><label>' + label + '</label>' + control + '</div>';
}
function opts(list, cur) {
  return list.map(([v, l]) => '<option value="' + esc(v) + '"' + (String(v) === String(cur) ? ' selected' : '') + '>' + esc(l) + '</option>').join('');
}
// Draws a view's markup, leaving its elements in place when the markup is what is already
// shown: a background reload then cannot swallow a click under way (a button replaced
// between press and release gets no click) nor close what the operator opened. The first
// node tells whether another view has drawn over it meanwhile.
function drawView(el, html) {
  if (el._drawn === html && el.firstChild && el.firstChild === el._drawnFirst) return;
  el.innerHTML = html;
  el._drawn = html;
  el._drawnFirst = el.firstChild;
}
function section(title, tools, body, cls) {
  return '<section class="sec ' + (cls || '') + '"><div class="sec-h"><h2>' + title + '</h2>' + (tools || '') + '</div>' + body + '</section>';
}
// Runs an async action with its button disabled and relabelled meanwhile.
async function busy(btn, label, fn) {
  const old = btn ? btn.textContent : '';
  if (btn) { btn.disabled = true; btn.textContent = label; }
  try { return await fn(); } finally { if (btn && btn.isConnected) { btn.disabled = false; btn.textContent = old; } }
}
