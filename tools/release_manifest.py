#!/usr/bin/env python3
"""Writes the release manifest latest.json that the self-update reads from its update source.

usage: release_manifest.py --version V --file NAME --kind exe|setup --out latest.json
                           [--notes TEXT] [--released-at YYYY-MM-DD] [--app tessaline]

NAME is the release file in the same folder as the manifest (its digest is taken from there)
and is written relative, so that the folder can be copied to any update source as it is.
"""
import argparse
import hashlib
import json
import os
import re
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--version", required=True)
    p.add_argument("--file", required=True)
    p.add_argument("--kind", required=True, choices=["exe", "setup"])
    p.add_argument("--out", required=True)
    p.add_argument("--notes", default="")
    p.add_argument("--released-at", default="")
    p.add_argument("--app", default="tessaline")
    a = p.parse_args()
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)*", a.version):
        sys.exit(f"release_manifest: version {a.version!r} is not numbers separated by '.'")
    if os.path.basename(a.file) != a.file or a.file in ("", ".", ".."):
        sys.exit(f"release_manifest: file {a.file!r} must be a plain name beside the manifest")
    path = os.path.join(os.path.dirname(os.path.abspath(a.out)), a.file)
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    manifest = {
        "app": a.app,
        "version": a.version,
        "file": a.file,
        "sha256": digest.hexdigest(),
        "kind": a.kind,
        "notes": a.notes,
        "releasedAt": a.released_at,
    }
    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
        f.write("\n")
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
