// The page's own small Markdown renderer. Everything is escaped first; the only
// markup it makes is its fixed set of tags, and links only to web addresses or
// targets without a scheme, so nothing in a document can run script in the page.

// The browser ignores tabs and line breaks inside a URL and trims leading control
// characters and blanks; check the target as the browser will read it.
function mdLinkOk(target) {
  const raw = target.replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"').replace(/&#39;/g, "'");
  const t = raw.replace(/[\t\n\r]/g, '').replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, '');
  if (/^https?:\/\//i.test(t)) return true;
  const head = t.split(/[/?#]/)[0];
  return !head.includes(':') && !head.includes('\\');
}

function mdInline(s) {
  let h = esc(s);
  h = h.replace(/`([^`]+)`/g, '<code>$1</code>');
  h = h.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  h = h.replace(/\[([^\]]*)\]\(([^)]*)\)/g, (all, text, target) => mdLinkOk(target)
    ? '<a href="' + target + '" target="_blank" rel="noopener noreferrer">' + text + '</a>'
    : all);
  return h;
}

function mdRow(line) {
  let s = line.replace(/\s+$/, '');
  s = s.replace(/^\|/, '').replace(/\|$/, '');
  return s.split('|').map(c => mdInline(c.trim()));
}

const mdIsRow = l => /^\|.*\|\s*$/.test(l) && l.replace(/\s+$/, '').length >= 2;
const mdIsSep = l => mdIsRow(l) && /^\|[\s:|-]*\|\s*$/.test(l);
const mdListRe = /^\s*(?:[-*]|\d+\.)\s+/;

function md(text) {
  const lines = String(text == null ? '' : text).replace(/\r/g, '').split('\n');
  const out = [];
  let i = 0;
  while (i < lines.length) {
    const l = lines[i];
    if (l.startsWith('```')) {
      const body = [];
      i++;
      while (i < lines.length && !lines[i].startsWith('```')) body.push(lines[i++]);
      i++;
      out.push('<pre class="md-code"><i></i><code>' + esc(body.join('\n')) + '</code></pre>');
      continue;
    }
    if (mdIsRow(l) && i + 1 < lines.length && mdIsSep(lines[i + 1])) {
      const head = mdRow(l);
      i += 2;
      const rows = [];
      while (i < lines.length && mdIsRow(lines[i])) rows.push(mdRow(lines[i++]));
      out.push('<div class="md-table"><table><thead><tr>' + head.map(c => '<th>' + c + '</th>').join('') +
        '</tr></thead><tbody>' + rows.map(r => '<tr>' + r.map(c => '<td>' + c + '</td>').join('') + '</tr>').join('') +
        '</tbody></table></div>');
      continue;
    }
    const hm = /^(#{1,4})\s+(.*)$/.exec(l);
    if (hm) {
      const n = hm[1].length;
      out.push('<h' + n + '>' + mdInline(hm[2]) + '</h' + n + '>');
      i++;
      continue;
    }
    if (mdListRe.test(l)) {
      const ordered = /^\s*\d+\./.test(l);
      const items = [];
      while (i < lines.length && mdListRe.test(lines[i])) items.push(mdInline(lines[i++].replace(mdListRe, '')));
      const tag = ordered ? 'ol' : 'ul';
      out.push('<' + tag + '>' + items.map(x => '<li>' + x + '</li>').join('') + '</' + tag + '>');
      continue;
    }
    if (l.startsWith('>')) {
      out.push('<blockquote>' + mdInline(l.slice(1).replace(/^ /, '')) + '</blockquote>');
      i++;
      continue;
    }
    if (/^-{3,}\s*$/.test(l)) { out.push('<hr>'); i++; continue; }
    if (/^\s*$/.test(l)) { i++; continue; }
    out.push('<p>' + mdInline(l) + '</p>');
    i++;
  }
  return out.join('\n');
}
