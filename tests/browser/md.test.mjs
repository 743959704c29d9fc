// Unit tests of the page's Markdown renderer, loaded from the page sources into a VM context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ctx = vm.createContext({ window: {} });
for (const f of ['00_state.js', '10_util.js', '40_md.js']) {
  vm.runInContext(readFileSync(path.join(root, 'web/src/lib', f), 'utf8'), ctx, { filename: f });
}
const md = text => vm.runInContext('md', ctx)(text);
const esc = v => vm.runInContext('esc', ctx)(v);

const ALLOWED = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'ul', 'ol', 'li', 'blockquote', 'hr', 'pre', 'code', 'i', 'strong',
  'a', 'div', 'table', 'thead', 'tbody', 'tr', 'th', 'td']);
const decode = s => s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

// Every tag in the output must be one the renderer makes, with only its own attributes,
// and every link must point to a web address or a scheme-less target.
function assertSafe(html) {
  const tags = html.match(/<[^>]*>/g) || [];
  const rest = html.replace(/<[^>]*>/g, '');
  assert.ok(!rest.includes('<') && !rest.includes('>'), 'stray angle bracket in ' + html);
  for (const t of tags) {
    const m = /^<\/?([a-z0-9]+)((?:\s[a-z-]+="[^"]*")*)\s*>$/.exec(t);
    assert.ok(m, 'malformed tag ' + t);
    assert.ok(ALLOWED.has(m[1]), 'unexpected tag ' + t);
    for (const [, name, val] of m[2].matchAll(/\s([a-z-]+)="([^"]*)"/g)) {
      assert.ok(['href', 'target', 'rel', 'class'].includes(name), 'unexpected attribute ' + t);
      if (name === 'href') {
        const u = decode(val).replace(/[\t\n\r]/g, '').replace(/^[\x00-\x20]+/, '');
        assert.ok(/^https?:\/\//i.test(u) || !/^[a-z][a-z0-9+.-]*:/i.test(u), 'unsafe link ' + t);
      }
    }
  }
}

test('esc replaces the five characters and treats missing values as empty', () => {
  assert.equal(esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
  assert.equal(esc(0), '0');
});

test('block rules', () => {
  const cases = [
    ['##### five', '<p>##### five</p>'],
    ['#### four', '<h4>four</h4>'],
    ['#word', '<p>#word</p>'],
    ['# Title **b**', '<h1>Title <strong>b</strong></h1>'],
    ['line one\nline two', '<p>line one</p>\n<p>line two</p>'],
    ['1. first\n- second', '<ol><li>first</li><li>second</li></ol>'],
    ['- a\n* b\n  - c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['> quoted\n>tight', '<blockquote>quoted</blockquote>\n<blockquote>tight</blockquote>'],
    ['---', '<hr>'],
    ['-----  ', '<hr>'],
    ['a\n\n   \nb', '<p>a</p>\n<p>b</p>'],
    ['```sh\necho **x** `y`\n```\nafter', '<pre class="md-code"><i></i><code>echo **x** `y`</code></pre>\n<p>after</p>'],
    ['```\nopen <b>\n# not a heading', '<pre class="md-code"><i></i><code>open &lt;b&gt;\n# not a heading</code></pre>'],
    ['| a | b |\nnot a separator', '<p>| a | b |</p>\n<p>not a separator</p>'],
    ['| a | b |\n|:--|--:|\n| 1 | **2** |\n|3|\ntext',
      '<div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><strong>2</strong></td></tr><tr><td>3</td></tr></tbody></table></div>\n<p>text</p>'],
  ];
  for (const [src, want] of cases) assert.equal(md(src), want, JSON.stringify(src));
});

test('Windows line ends render like Unix line ends', () => {
  const unix = '# T\n\n- a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n```\ncode\n```\n';
  assert.equal(md(unix.replace(/\n/g, '\r\n')), md(unix));
});

test('inline formatting', () => {
  const cases = [
    ['**a*b**', '<p>**a*b**</p>'],
    ['`<script>`', '<p><code>&lt;script&gt;</code></p>'],
    ['[guide](guide.md)', '<p><a href="guide.md" target="_blank" rel="noopener noreferrer">guide</a></p>'],
    ['[site](https://x.test/a?b=1&c=2)', '<p><a href="https://x.test/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">site</a></p>'],
    ['[top](#top)', '<p><a href="#top" target="_blank" rel="noopener noreferrer">top</a></p>'],
    ['[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
    ['[x](JavaScript:alert(1))', '<p>[x](JavaScript:alert(1))</p>'],
    ['[x](data:text/html,hi)', '<p>[x](data:text/html,hi)</p>'],
    ['[x](mailto:a@b)', '<p>[x](mailto:a@b)</p>'],
    ['[x](java\tscript:alert(1))', '<p>[x](java\tscript:alert(1))</p>'],
    ['[x]( javascript:alert(1))', '<p>[x]( javascript:alert(1))</p>'],
  ];
  for (const [src, want] of cases) assert.equal(md(src), want, JSON.stringify(src));
});

test('hostile documents produce only the renderer\'s own markup', () => {
  const hostile = [
    '<script>alert(1)</script>',
    '<img src=x onerror=alert(1)>',
    '# <svg onload=alert(1)>',
    '[a](x" onmouseover="alert(1))',
    "[a](x' onmouseover='alert(1))",
    '[a](" autofocus onfocus=alert(1) x=")',
    '[<b>bold</b>](https://ok.test/"><script>alert(1)</script>)',
    '| <iframe src=javascript:alert(1)> | "q" |\n|---|---|\n| x" onclick="alert(1) | [l](javascript:x) |',
    '- <a href="javascript:alert(1)">x</a>',
    '> <style>body{display:none}</style>',
    '```\n</code></pre><script>alert(1)</script>\n```',
    '`</code><script>alert(1)</script>`',
    '**</strong><script>x</script>**',
    '[x](\x01javascript:alert(1))',
    '[x](&#106;avascript:alert(1))',
  ];
  for (const src of hostile) {
    const out = md(src);
    assertSafe(out);
    assert.ok(!/<(script|img|svg|iframe|style)/i.test(out), out);
  }
  assert.equal(md('<b>x</b>'), '<p>&lt;b&gt;x&lt;/b&gt;</p>');
});
