#!/usr/bin/env python3
"""Assembles the served web tree.

usage: build_web.py WEB_DIR OUT_DIR

WEB_DIR/src/index.html is a template: <!--STYLE--> becomes every WEB_DIR/src/style/*.css and
<!--SCRIPT--> every WEB_DIR/src/lib/*.js followed by WEB_DIR/src/views/*.js, each group sorted
by file name and joined with newlines. OUT_DIR receives index.html, logo.svg and assets/ with
the terminal emulator from WEB_DIR/node_modules. Files are only rewritten when they change.
"""
import os
import sys

ASSETS = [
    ("node_modules/@xterm/xterm/lib/xterm.js", "assets/xterm.js"),
    ("node_modules/@xterm/xterm/css/xterm.css", "assets/xterm.css"),
    ("node_modules/@xterm/addon-fit/lib/addon-fit.js", "assets/addon-fit.js"),
]


def fail(msg):
    sys.stderr.write("build_web: " + msg + "\n")
    sys.exit(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def joined(folder, ext):
    if not os.path.isdir(folder):
        return b""
    names = sorted(n for n in os.listdir(folder) if n.endswith(ext))
    return b"\n".join(read(os.path.join(folder, n)) for n in names)


def write_if_changed(path, data):
    if os.path.exists(path) and read(path) == data:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3:
        fail("usage: build_web.py WEB_DIR OUT_DIR")
    web, out = sys.argv[1], sys.argv[2]
    src = os.path.join(web, "src")

    missing = [rel for rel, _ in ASSETS if not os.path.isfile(os.path.join(web, rel))]
    if missing:
        fail("missing " + ", ".join(os.path.join(web, m) for m in missing) +
             "\nThe page's terminal comes from npm: run scripts/setup.sh (it runs `npm ci` in web/).")

    template = read(os.path.join(src, "index.html"))
    style = joined(os.path.join(src, "style"), ".css")
    script = joined(os.path.join(src, "lib"), ".js")
    views = joined(os.path.join(src, "views"), ".js")
    if views:
        script = script + b"\n" + views if script else views
    # Inlined text must not end its own element early.
    if b"</style" in style.lower():
        fail("a style sheet contains '</style', which would end the inlined <style> element")
    if b"</script" in script.lower():
        fail("a script contains '</script', which would end the inlined <script> element")
    for marker in (b"<!--STYLE-->", b"<!--SCRIPT-->"):
        if template.count(marker) != 1:
            fail("web/src/index.html must hold the marker %s exactly once" % marker.decode())
    page = template.replace(b"<!--STYLE-->", style).replace(b"<!--SCRIPT-->", script)

    outputs = {"index.html": page, "logo.svg": read(os.path.join(web, "logo.svg"))}
    for rel, dest in ASSETS:
        outputs[dest] = read(os.path.join(web, rel))
    for rel, data in outputs.items():
        write_if_changed(os.path.join(out, rel), data)

    # Files left from earlier builds would otherwise be embedded too.
    for dirpath, _, filenames in os.walk(out):
        for name in filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), out).replace(os.sep, "/")
            if rel not in outputs:
                os.remove(os.path.join(dirpath, name))


if __name__ == "__main__":
    main()
