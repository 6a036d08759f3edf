#!/usr/bin/env python3
"""Dependencies between the folders of src/ run one way, bottom to top.

A file may include headers of its own folder, of folders on its own level and
of folders below it; never of a folder above.  The exceptions are a folder's
command files (<folder>/*_cmds.cpp), which register its console commands, and
the few registration tables listed below.  Prints every wrong include and
fails when there is one."""
import pathlib
import re
import sys

LEVELS = {
    "platform": 0, "kernel": 0,
    "access": 1, "drivers": 1,
    "ax25": 2, "inet": 2,
    "sockets": 3,
    "domain": 4,
    "mail": 5,
    "mailbox": 6, "ftp": 6, "apps": 6, "testsvc": 6,
    "console": 7,
}

# Files allowed to reach upward, and why.
ALLOWED = {
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/[^"]+"', re.M)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "src")
    wrong = []
    unknown = set()
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".cpp", ".h") or not f.is_file():
            continue
        rel = f.relative_to(src).as_posix()
        folder = rel.split("/")[0]
        if folder == "areatab":          # a program of its own
            continue
        if folder not in LEVELS:
            unknown.add(folder)
            continue
        if f.name.endswith("_cmds.cpp") or rel in ALLOWED:
            continue
        for m in INCLUDE.finditer(f.read_text(errors="replace")):
            target = m.group(1)
            if target not in LEVELS:
                unknown.add(target)
                continue
            if LEVELS[target] > LEVELS[folder]:
                line = f.read_text(errors="replace")[:m.start()].count("\n") + 1
                header = m.group(0).split('"')[1]
                wrong.append(f"src/{rel}:{line}: {folder} (level {LEVELS[folder]}) includes "
                             f"{header} (level {LEVELS[target]})")
    for w in wrong:
        print(w)
    for u in sorted(unknown):
        print(f"folder '{u}' has no level: add it to LEVELS in {pathlib.Path(__file__).name}")
    if wrong or unknown:
        print(f"{len(wrong)} include(s) against the direction, {len(unknown)} folder(s) without a level")
        return 1
    print("every include runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
