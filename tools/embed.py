#!/usr/bin/env python3
"""Writes a C++ source holding every file below ROOT as an EmbeddedTree named SYMBOL."""
import os
import sys


def main():
    root, symbol, out = sys.argv[1], sys.argv[2], sys.argv[3]
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as f:
                files.append((rel, f.read()))
    files.sort(key=lambda item: item[0])
    lines = ['#include "core/embedded.h"', "", "namespace tess {", "namespace {"]
    for i, (_, data) in enumerate(files):
        body = ",".join(str(b) for b in data) if data else "0"
        lines.append(f"const unsigned char d{i}[] = {{{body}}};")
    lines.append("const EmbeddedFile files[] = {")
    for i, (rel, data) in enumerate(files):
        escaped = rel.replace("\\", "\\\\").replace('"', '\\"')
        lines.append(f'  {{"{escaped}", {{reinterpret_cast<const char*>(d{i}), {len(data)}}}}},')
    if not files:
        lines.append('  {"", {}},')
    lines.append("};")
    lines.append("}  // namespace")
    lines.append(f"extern const EmbeddedTree {symbol};")
    lines.append(f"const EmbeddedTree {symbol}{{files, {len(files)}}};")
    lines.append("}  // namespace tess")
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
