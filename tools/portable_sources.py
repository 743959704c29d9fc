#!/usr/bin/env python3
"""Lists the sources below src/ that the Windows cross-compile check builds.

A source qualifies when neither it nor any project header it includes (followed through
"..." includes) reaches a third-party library or a POSIX-only system header, and it does not
live in a platform/linux folder. The files of platform/windows qualify unless they use a
third-party library (the Windows program's build compiles those).
Prints one path per line, relative to the source tree, sorted; with --why, prints the
excluded sources and the include that kept each out.
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Headers of the C++ and C standard libraries and of Windows are fine; anything with one of
# these beginnings is not.
BLOCKED = ('boost/', 'nlohmann/', 'curl/', 'libssh/', 'openssl/', 'sodium', 'zip.h', 'zlib.h',
           'archive', 'pugixml', 'unistd.h', 'sys/', 'netinet/', 'arpa/', 'netdb.h', 'poll.h',
           'fcntl.h', 'spawn.h', 'signal.h', 'pwd.h', 'dlfcn.h', 'dirent.h', 'termios.h',
           'pthread.h', 'gtest/')


def blocker(path, src, seen):
    """The first include of `path` (or of the project headers it reaches) that is blocked."""
    if path in seen:
        return None
    seen.add(path)
    try:
        text = path.read_text(encoding='utf-8', errors='replace')
    except OSError:
        return None
    for kind, name in INCLUDE.findall(text):
        if kind == '<':
            if name.startswith(BLOCKED):
                return f'{path.relative_to(src.parent)}: <{name}>'
            continue
        header = src / name
        if not header.exists():
            header = path.parent / name
        if header.exists():
            found = blocker(header, src, seen)
            if found:
                return found
    return None


def main():
    root = Path(sys.argv[1]).resolve()
    why = '--why' in sys.argv
    src = root / 'src'
    for cpp in sorted(src.rglob('*.cpp')):
        rel = cpp.relative_to(root).as_posix()
        if '/linux/' in rel or rel.endswith('/main.cpp'):
            continue
        reason = blocker(cpp, src, set())
        if why and reason:
            print(f'{rel}  ({reason})')
        elif not why and not reason:
            print(rel)


if __name__ == '__main__':
    main()
