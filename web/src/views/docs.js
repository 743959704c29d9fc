// Documents: list, reading pane rendered by md, new document, import, export and delete.

function renderDocs(el) {
  const list = docs.map((d, i) => '<button class="doc-item" data-act="openDoc" data-id="' + esc(d.id) + '"><span class="doc-n">' + (i + 1) + '</span>' +
    '<span class="doc-t">' + esc(d.title) + '</span></button>').join('');
  el.innerHTML = '<div class="docs-head"><h2>知识文档</h2><span class="count">' + docs.length + ' 篇</span><span class="spacer"></span>' +
    '<button class="btn" data-act="newDoc">新增文档</button><button class="btn ghost" data-act="importDoc">导入文档</button>' +
    '<input type="file" id="docFile" hidden accept=".md,.markdown,text/markdown" data-chg="docFile"></div>' +
    '<div class="docs"><div class="doc-list">' + (list || empty('暂无文档')) + '</div>' +
    '<div class="doc-pane" id="doc-pane">' + empty('选择左侧文档阅读') + '</div></div>';
  // A redraw for a change that arrived on the record stream keeps the document being read.
  const keep = liveRedraw && docs.find(d => d.id === docOpen);
  if (docs.length) openDoc(keep ? keep.id : docs[0].id);
}

let docSeq = 0, docOpen = '';
async function openDoc(id) {
  docOpen = id;
  for (const b of $$('.doc-item')) b.classList.toggle('on', b.dataset.id === id);
  const seq = ++docSeq;
  let r;
  try { r = await api('/api/docs/' + encodeURIComponent(id)); } catch (e) { toast(e.message, 'bad'); return; }
  const pane = $('#doc-pane');
  if (!pane || seq !== docSeq) return;
  const d = r.doc || {};
  const content = r.content || '';
  const did = esc(d.id);
  pane.innerHTML = '<div class="doc-meta">' + badge(d.file) + '<span class="dim">Markdown · ' + content.split('\n').length + ' 行</span>' +
    (d.custom ? badge('自定义') : '') + '<span class="spacer"></span>' +
    '<button class="btn ghost sm" data-act="exportDoc" data-id="' + did + '">导出</button>' +
    (d.custom ? '<button class="btn danger sm" data-act="delDoc" data-id="' + did + '">删除</button>' : '') +
    '</div><article class="md">' + md(content) + '</article>';
  pane.scrollTop = 0;
}

async function importDocFile(input) {
  const f = input.files && input.files[0];
  if (!f) return;
  try {
    const d = await upload('/api/docs/import?name=' + encodeURIComponent(f.name), f);
    await refresh();
    openDoc(d.id);
    toast('已导入：' + d.title, 'ok');
  } catch (e) {
    toast('导入失败：' + e.message, 'bad');
  } finally {
    input.value = '';
  }
}

function openDocEdit() {
  const body = '<div class="form">' +
    fld('标题', '<input id="de-title" placeholder="如：MySQL 运维手册">', 'full') +
    fld('内容（Markdown）', '<textarea id="de-content" class="mono doc-edit" spellcheck="false" placeholder="# 标题&#10;支持标题 / 列表 / 表格 / 代码块等 Markdown 语法"></textarea>', 'full') +
    '</div><div class="hint" style="margin-top:10px">保存后加入左侧目录，文件名自动生成；自定义文档可在阅读页删除。</div>' +
    foot('<button class="btn ghost" data-act="closeModal">取消</button><button class="btn" data-act="saveDoc" data-save>保存文档</button>');
  modal('新增文档', body, 900);
}

async function saveDoc() {
  const title = $('#de-title').value.trim();
  if (!title) { toast('请填写文档标题', 'bad'); return; }
  let d;
  try {
    d = await api('/api/docs', { method: 'POST', body: { doc: { title }, content: $('#de-content').value } });
  } catch (e) { toast(e.message, 'bad'); return; }
  closeModal();
  view = 'docs';
  await refresh();
  openDoc(d.id);
  toast('已保存', 'ok');
}

async function delDoc(id) {
  const ok = await askConfirm('确认删除该自定义文档？删除后不可恢复。', { title: '删除文档', ok: '删除' });
  if (!ok) return;
  try { await api('/api/docs/' + encodeURIComponent(id), { method: 'DELETE' }); } catch (e) { toast(e.message, 'bad'); return; }
  await refresh();
  toast('已删除');
}

Object.assign(ACT, {
  openDoc: el => openDoc(el.dataset.id),
  newDoc: () => openDocEdit(),
  importDoc: () => $('#docFile').click(),
  exportDoc: el => { location.href = '/api/docs/' + encodeURIComponent(el.dataset.id) + '/export'; },
  delDoc: el => delDoc(el.dataset.id),
  saveDoc: () => saveDoc(),
});
Object.assign(CHG, { docFile: el => importDocFile(el) });
