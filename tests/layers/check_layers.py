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

# Files allowed to reach upward, and why.  Keep this short: a new entry is a
# seam that should have been a registration or a service hook.
ALLOWED = {
    # The trace dumps decode frames with the protocols' own header codecs.
    "drivers/trace.cpp": "trace dumps reuse the codecs",
    # Console sessions of their own (moved here as they were; the session
    # API is the console's).
    "apps/ax25_sessions.cpp": "connect/split console sessions",
    "apps/ping.cpp": "ping console session",
    "ftp/ftp_client.cpp": "ftp console sessions",
    "apps/ax25_listener.cpp": "start/stop ax25 handlers",
    # The mailbox reads the operator's console settings (hostname, attended,
    # third-party), runs the console interpreter in sysop mode and finds its
    # console session at a local login.
    "mailbox/mbox_session.cpp": "sysop mode and the console's settings",
    "mailbox/mbox_send.cpp": "the console's hostname and third-party settings",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/[^"]+"', re.M)


def check(src: pathlib.Path) -> int:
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


def self_test() -> int:
    """The checker itself: a small tree with one wrong include and the
    includes that are allowed."""
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        files = {
            "kernel/mem.cpp": '#include "kernel/proc.h"\n#include "platform/platform.h"\n',
            "drivers/iface_cmds.cpp": '#include "console/cmd.h"\n',
            "ax25/lapb.cpp": '#include "inet/ip.h"\n',                  # same level
            "inet/tcp.cpp": '  #  include "console/session.h"\n',        # wrong
        }
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        import contextlib, io
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check(root)
        text = out.getvalue()
        ok = rc == 1 and "src/inet/tcp.cpp:1: inet (level 2) includes console/session.h" in text \
            and text.count("includes") == 1
        print(text, end="")
        print("self-test", "passed" if ok else "FAILED")
        return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    default = pathlib.Path(__file__).resolve().parents[2] / "src"
    sys.exit(check(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default))
