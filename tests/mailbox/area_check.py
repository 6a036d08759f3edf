#!/usr/bin/python3
"""An independent reader of the mail spool for the mailbox tests: decodes
every index file from its published layout (little-endian header of
version, count, unread; records of length, number, type, flags, size,
five strings, two times, two string lists) and checks it against the area
text beside it: one record per "From " line, sizes that add up to the
file, each message whole (ending in an empty line).

  area_check.py SPOOLDIR            exit 1 on any inconsistency
  area_check.py SPOOLDIR --subjects print "area<TAB>subject" per record
"""
import os
import struct
import sys


def read_index(path):
    data = open(path, "rb").read()
    if len(data) < 6:
        raise ValueError("%s: short header" % path)
    version, count, unread = struct.unpack_from("<HhH", data, 0)
    if version != 1:
        raise ValueError("%s: version %d" % (path, version))
    pos, recs = 6, []
    for i in range(count):
        if pos + 2 > len(data):
            raise ValueError("%s: record %d missing" % (path, i + 1))
        (length,) = struct.unpack_from("<H", data, pos)
        body = data[pos + 2:pos + 2 + length]
        if len(body) != length:
            raise ValueError("%s: record %d short" % (path, i + 1))
        pos += 2 + length
        msgid, mtype, flags, size = struct.unpack_from("<iBBi", body, 0)
        p = 10
        strings = []
        for _ in range(5):
            end = body.index(b"\0", p)
            strings.append(body[p:end].decode("latin-1"))
            p = end + 1
        received, date = struct.unpack_from("<II", body, p)
        p += 8
        lists = []
        for _ in range(2):
            items = []
            while True:
                end = body.index(b"\0", p)
                item = body[p:end]
                p = end + 1
                if not item:
                    break
                items.append(item.decode("latin-1"))
            lists.append(items)
        if p != length:
            raise ValueError("%s: record %d has %d stray bytes" % (path, i + 1, length - p))
        recs.append(dict(msgid=msgid, type=chr(mtype), flags=flags, size=size, to=strings[0],
                         sender=strings[1], subject=strings[2], cc=lists[0]))
    if pos != len(data):
        raise ValueError("%s: %d bytes after the last record" % (path, len(data) - pos))
    return recs


def messages(text):
    starts = [0] if text.startswith(b"From ") else []
    i = 0
    while True:
        i = text.find(b"\nFrom ", i)
        if i < 0:
            break
        starts.append(i + 1)
        i += 1
    return [text[a:b] for a, b in zip(starts, starts[1:] + [len(text)])]


def check(spool, show):
    bad = 0
    for root, _, files in os.walk(spool):
        for f in sorted(files):
            if not f.endswith(".txt"):
                continue
            txt = os.path.join(root, f)
            ind = txt[:-4] + ".ind"
            area = os.path.relpath(txt[:-4], spool)
            text = open(txt, "rb").read()
            msgs = messages(text)
            try:
                recs = read_index(ind) if os.path.exists(ind) else []
            except ValueError as e:
                print("BAD", e)
                bad += 1
                continue
            if len(recs) != len(msgs):
                print("BAD %s: %d records for %d messages" % (area, len(recs), len(msgs)))
                bad += 1
            for n, (r, m) in enumerate(zip(recs, msgs), 1):
                if r["size"] != len(m):
                    print("BAD %s #%d: size %d, text %d" % (area, n, r["size"], len(m)))
                    bad += 1
                if not m.endswith(b"\n\n"):
                    print("BAD %s #%d: message not whole" % (area, n))
                    bad += 1
                if show:
                    print("%s\t%s" % (area, r["subject"]))
    return bad


if __name__ == "__main__":
    sys.exit(1 if check(sys.argv[1], "--subjects" in sys.argv) else 0)
