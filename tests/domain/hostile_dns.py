"""A DNS server that answers badly on purpose, chosen by the first label of
the name asked (loop.evil.test gets a compression loop, and so on).  Only
"good" gets a proper answer.  Run inside the test's namespace:

    hostile_dns.py ADDRESS OTHER_ADDRESS SECONDS

It answers on ADDRESS:53; "wrongaddr" is answered from OTHER_ADDRESS:53 and
"wrongport" from ADDRESS:5353.  It exits after SECONDS."""

import os
import select
import socket
import struct
import sys
import time

A, CNAME, SOA = 1, 5, 6


def name(n):
    out = b""
    for label in n.strip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(qid, flags, qd, an, ns=0, ar=0):
    return struct.pack(">HHHHHH", qid, flags, qd, an, ns, ar)


def rr(owner, rtype, ttl, rdata):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def a_rdata(addr):
    return socket.inet_aton(addr)


def answer(kind, qid, question, qname):
    """(bytes, where) for the query; where is 'main', 'addr', 'port' or None."""
    ok = 0x8580
    good = rr(b"\xc0\x0c", A, 60, a_rdata("192.0.2.66"))
    if kind == "good":
        return header(qid, ok, 1, 1) + question + rr(b"\xc0\x0c", A, 60, a_rdata("192.0.2.77")), "main"
    if kind == "loop":
        msg = header(qid, ok, 1, 1) + question
        return msg + rr(struct.pack(">H", 0xc000 | len(msg)), A, 60, a_rdata("192.0.2.66")), "main"
    if kind == "forward":
        msg = header(qid, ok, 1, 1) + question
        return msg + rr(struct.pack(">H", 0xc000 | (len(msg) + 40)), A, 60, a_rdata("192.0.2.66")), "main"
    if kind == "pastend":
        return header(qid, ok, 1, 7, 3, 9) + question + good, "main"
    if kind == "truncname":
        return header(qid, ok, 1, 1) + question + b"\x3fabc", "main"
    if kind == "label64":
        return header(qid, ok, 1, 1) + question + rr(b"\x40" + b"a" * 64 + b"\0", A, 60, a_rdata("192.0.2.66")), "main"
    if kind == "longname":
        owner = (b"\x3f" + b"a" * 63) * 5 + b"\0"
        return header(qid, ok, 1, 1) + question + rr(owner, A, 60, a_rdata("192.0.2.66")), "main"
    if kind == "badrdlen":
        return header(qid, ok, 1, 1) + question + b"\xc0\x0c" + struct.pack(">HHIH", A, 1, 60, 400) + b"\1\2\3\4", "main"
    if kind == "cnameloop":
        # A CNAME whose target is a pointer back to its own rdata.
        msg = header(qid, ok, 1, 1) + question
        start = len(msg) + 12
        return msg + rr(b"\xc0\x0c", CNAME, 60, struct.pack(">H", 0xc000 | start)), "main"
    if kind == "badid":
        return header(qid ^ 0x4242, ok, 1, 1) + question + good, "main"
    if kind == "wrongaddr":
        return header(qid, ok, 1, 1) + question + good, "addr"
    if kind == "wrongport":
        return header(qid, ok, 1, 1) + question + good, "port"
    if kind == "otherq":
        other = name("bank.evil.test") + struct.pack(">HH", A, 1)
        return header(qid, ok, 1, 1) + other + good, "main"
    if kind == "tc":
        return header(qid, ok | 0x0200, 1, 1) + question + good, "main"
    if kind == "garbage":
        return struct.pack(">H", qid) + os.urandom(200), "main"
    if kind == "newline":
        owner = name(qname).replace(b"\x07newline", b"\x09new\nline")
        return header(qid, ok, 1, 1) + question + rr(owner, A, 60, a_rdata("192.0.2.66")), "main"
    return None, None   # "silent" and anything else


def main():
    addr, other_addr, secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
    main_s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main_s.bind((addr, 53))
    addr_s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    addr_s.bind((other_addr, 53))
    port_s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port_s.bind((addr, 5353))
    out = {"main": main_s, "addr": addr_s, "port": port_s}
    print("ready", flush=True)
    end = time.time() + secs
    while time.time() < end:
        r, _, _ = select.select([main_s], [], [], 0.5)
        if not r:
            continue
        data, peer = main_s.recvfrom(1024)
        if len(data) < 17:
            continue
        qid = struct.unpack(">H", data[:2])[0]
        question = data[12:]
        labels, p = [], 12
        while p < len(data) and data[p]:
            labels.append(data[p + 1:p + 1 + data[p]].decode("ascii", "replace"))
            p += 1 + data[p]
        qname = ".".join(labels)
        kind = labels[0] if labels else ""
        print("query", qname, flush=True)
        msg, where = answer(kind, qid, question, qname)
        if msg is not None:
            out[where].sendto(msg, peer)


if __name__ == "__main__":
    main()
