// Start-up, loading, drawing and the page-wide event delegation.
// Handlers never receive values through script text: buttons carry data-act
// (the action's name) and data-* values that the action reads when clicked.
const ACT = {};      // click actions: ACT[name](element, event)
const CHG = {};      // change actions: CHG[name](element, event)
const INP = {};      // input actions: INP[name](element, event)

// Until one load has succeeded no view has anything true to show: an empty list would
// look like an empty workspace. loadError holds the last failure's message meanwhile.
let loaded = false, loadError = '';

async function loadAll() {
  const [m, sc, ho, sv, dc, ru, sh] = await Promise.all([
    api('/api/meta'), api('/api/scripts'), api('/api/hosts'), api('/api/services'),
    api('/api/docs'), api('/api/runs'), api('/api/schedules'),
  ]);
  meta = m || { localOS: 'windows' };
  const arr = v => (Array.isArray(v) ? v : []);
  scripts = arr(sc).map(fixScript);
  hosts = arr(ho); services = arr(sv); docs = arr(dc); runs = arr(ru); scheds = arr(sh);
  loaded = true;
  loadError = '';
  const info = $('#metaInfo');
  if (info) {
    info.textContent = 'v' + (meta.version || '') + ' · 本机 ' + lbl(OSN, meta.localOS) + ' · ' +
      scripts.length + ' 个脚本 · ' + hosts.length + ' 台主机';
  }
}

const RENDER = {
  dash: () => renderDash($('#main')), scripts: () => renderScripts($('#main')),
  hosts: () => renderHosts($('#main')), services: () => renderServices($('#main')),
  sched: () => renderSched($('#main')), runs: () => renderRuns($('#main')),
  docs: () => renderDocs($('#main')), ws: () => renderWs($('#main')),
};

function render() {
  document.body.dataset.view = view;
  for (const b of $$('#nav [data-view]')) b.classList.toggle('on', b.dataset.view === view);
  if (!loaded) { renderLoadFailed($('#main')); return; }
  (RENDER[view] || RENDER.dash)();
}

function renderLoadFailed(el) {
  el.innerHTML = '<div class="empty load-failed">' + esc('加载失败：' + loadError) +
    '<div class="row-c"><button class="btn" data-act="retryLoad">重试</button></div></div>';
}

// Loads again after a failed start; the button shows the attempt.
async function retryLoad(btn) {
  await busy(btn, '加载中...', async () => {
    try { await loadAll(); } catch (e) { loadError = e.message; }
  });
  render();
}

// Reload every list and draw again; the common ending of every successful change.
async function refresh() {
  try { await loadAll(); } catch (e) { loadError = e.message; toast(e.message, 'bad'); }
  render();
}
// Reload in the background and re-draw only when one of the given views is current.
async function reloadFor(...views) {
  try { await loadAll(); } catch (_) { return; }
  if (views.includes(view)) render();
}

function drawNav() {
  $('#nav').innerHTML = VIEWS.map(([k, l]) =>
    '<button data-act="nav" data-view="' + k + '"><i class="ni ni-' + k + '"></i><span>' + l + '</span></button>').join('');
}

Object.assign(ACT, {
  nav: el => { view = el.dataset.view; render(); $('#main').scrollTop = 0; window.scrollTo(0, 0); },
  closeModal: () => closeModal(),
  retryLoad: el => retryLoad(el),
  seg: el => { filt[el.dataset.k] = el.dataset.v; render(); },
  toggleHelp: el => toggleHelp(el, el.dataset.panel),
  eye: el => toggleEye(el),
});
Object.assign(CHG, {
  filt: el => { filt[el.dataset.k] = el.value; render(); },
  sfilt: el => { sfilt[el.dataset.k] = el.value; render(); },
});
// Search boxes keep focus and caret across the re-render they cause.
function searchInput(el, store) {
  const pos = el.selectionStart, id = el.id;
  store[el.dataset.k] = el.value;
  render();
  const n = document.getElementById(id);
  if (n) { n.focus(); try { n.setSelectionRange(pos, pos); } catch (_) { /* not a text box */ } }
}
Object.assign(INP, {
  sfiltQ: el => searchInput(el, sfilt),
});

document.addEventListener('click', e => {
  const el = e.target.closest('[data-act]');
  if (!el || el.disabled) return;
  const f = ACT[el.dataset.act];
  if (!f) return;
  if (el.tagName === 'A') e.preventDefault();
  Promise.resolve().then(() => f(el, e)).catch(err => toast(err.message || String(err), 'bad'));
});
document.addEventListener('change', e => {
  const c = e.target.closest('.chip');
  if (c && e.target.type === 'checkbox') c.classList.toggle('on', e.target.checked);
  const el = e.target.closest('[data-chg]');
  if (el && CHG[el.dataset.chg]) Promise.resolve().then(() => CHG[el.dataset.chg](el, e)).catch(err => toast(err.message || String(err), 'bad'));
});
document.addEventListener('input', e => {
  const el = e.target.closest('[data-inp]');
  if (el && INP[el.dataset.inp]) INP[el.dataset.inp](el, e);
});

window.addEventListener('DOMContentLoaded', async () => {
  drawNav();
  document.body.dataset.view = view;
  try { await loadAll(); } catch (e) { loadError = e.message; }
  render();
});

// Keys of the windows: Escape closes the top window, Ctrl+S clicks its save button (marked
// data-save), Enter in one of its text boxes clicks its main button (the last plain button of
// its footer). The confirmation dialog answers its own keys and the terminal keeps all of its
// own, Escape included.
function mainButton(bd) {
  const b = $$('.foot .btn', bd).filter(x => !x.classList.contains('ghost') && !x.classList.contains('danger')).pop();
  return b && !b.disabled ? b : null;
}
const TEXT_INPUT = ['text', 'search', 'number', 'password', 'email', 'url', 'tel', 'time', 'date', 'datetime-local', ''];
document.addEventListener('keydown', e => {
  if ($('.confirm-bd') || e.defaultPrevented) return;
  const bd = $$('.modal-bd').pop();
  if (!bd) return;
  if (e.target.closest && e.target.closest('.xterm')) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    closeModal();
  } else if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 's') {
    e.preventDefault();
    const b = $('[data-save]', bd);
    if (b && !b.disabled) b.click();
  } else if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && !e.isComposing &&
      e.target.tagName === 'INPUT' && TEXT_INPUT.includes(e.target.type) && !e.target.classList.contains('ov-q')) {
    const b = mainButton(bd);
    if (b) { e.preventDefault(); b.click(); }
  }
});
