"""Protocol checks against drx's FTP server, run inside the test's
namespace: python3 ftp_server_probe.py HOST ROOT.  Active mode only (the
server connects back), as the server has no passive mode.  Prints one line
per failed check and exits non-zero when any failed."""

import ftplib
import io
import os
import socket
import sys
import time

HOST, ROOT = sys.argv[1], sys.argv[2]
PUB = os.path.join(ROOT, "pub")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def login(user="alice", pw="pw"):
    f = ftplib.FTP()
    f.connect(HOST, 21, timeout=30)
    f.set_pasv(False)
    f.login(user, pw)
    return f


def resp(f, line):
    """Send a line and return the reply text, errors included."""
    try:
        return f.sendcmd(line)
    except ftplib.all_errors as e:
        return str(e)


def getr(f):
    """The next reply, errors included."""
    try:
        return f.getresp()
    except ftplib.all_errors as e:
        return str(e)


def data_port(f):
    """A listening socket and the PORT command naming it."""
    ls = socket.socket()
    ls.bind((f.sock.getsockname()[0], 0))
    ls.listen(1)
    ls.settimeout(30)
    h = f.sock.getsockname()[0].replace(".", ",")
    p = ls.getsockname()[1]
    check(resp(f, "PORT %s,%d,%d" % (h, p >> 8, p & 255)).startswith("200"), "PORT accepted")
    return ls


def read_all(conn):
    chunks = []
    while True:
        try:
            b = conn.recv(65536)
        except ConnectionResetError:
            return b"".join(chunks)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def byte_sum(data):
    return sum(data) & 0xFFFFFFFF


# ---- before login, and the small commands ----
f = ftplib.FTP()
f.connect(HOST, 21, timeout=30)
check("ZAVO FTP version" in f.getwelcome(), "greeting names the software")
check("220- Welcome to the test node" in f.getwelcome(), "greeting shows the welcome file")
check(resp(f, "NOOP").startswith("530"), "NOOP before login refused")
check(resp(f, "PASS x").startswith("503"), "PASS without USER")
check(resp(f, "USER alice").startswith("331"), "USER")
check(resp(f, "PASS wrong").startswith("550"), "wrong password refused")
check(resp(f, "RETR readme.txt").startswith("530"), "still logged out after a wrong password")
f.close()

f = ftplib.FTP()
f.connect(HOST, 21, timeout=30)
f.set_pasv(False)
f.sendcmd("USER alice")
r = f.sendcmd("PASS pw")
check("230- Files for alice" in r and r.endswith("230 Logged in"), "login shows the directory's message: " + r)
check(resp(f, "PWD") == '257 "/pub" is current directory', "home is the first directory")
r = resp(f, "CWD up")
check("257- Sub directory of pub" in r and r.endswith('257 "/pub/up" is current directory'), "CWD shows desc.ftp")
resp(f, "CWD /pub")
check(resp(f, "SYST").startswith("215 MSDOS Type: L8 Version: ZAVO"), "SYST")
check(resp(f, "TYPE L 7") == "501 Only logical bytesize 8 supported", "TYPE L 7")
check(resp(f, 'TYPE X') == '501 Unknown type "X"', "unknown TYPE")
check(resp(f, "TYPE L 8").startswith("200"), "TYPE L 8")
check(resp(f, "STRU F").startswith("200") and resp(f, "STRU R").startswith("500"), "STRU")
check(resp(f, "MODE s").startswith("200") and resp(f, "MODE B").startswith("500"), "MODE")
check(resp(f, "ACCT x").startswith("502"), "ACCT")
check(resp(f, "SITE x").startswith("500 Unknown command"), "unknown command")
check(resp(f, "PORT 192,0,2,1,4").startswith("501"), "PORT with five numbers")
check(resp(f, "PORT 192,0,2,99,4,1").startswith("504"), "PORT naming a third host refused")
check(resp(f, "PORT 198,51,100,7,0,80").startswith("504"), "PORT naming another network refused")

# A line longer than the limit is refused whole; its tail is no command.
f.sock.sendall(b"NOOP " + b"A" * 9000 + b"DELE readme.txt" + b"B" * 980 + b"\r\n")
check(getr(f).startswith("500 Command line too long"), "10 000-byte line refused")
check(os.path.exists(os.path.join(PUB, "readme.txt")), "the tail of a long line was not run")
check(resp(f, "NOOP").startswith("200"), "session goes on after a long line")
f.sock.sendall(b"DELE readme.txt\x00../x\r\n")
check(getr(f).startswith("501"), "a NUL inside a line refused")
check(os.path.exists(os.path.join(PUB, "readme.txt")), "nothing deleted by a line with a NUL")

# ---- ASCII: LF in files, CRLF on the wire ----
text = open(os.path.join(PUB, "text.txt"), "rb").read()
f.sendcmd("TYPE A")
conn = f.transfercmd("RETR text.txt")   # raw bytes as they arrive
got = read_all(conn)
conn.close()
getr(f)
check(got == text.replace(b"\n", b"\r\n"), "ASCII download sends CRLF")
conn = f.transfercmd("STOR ascii_up.txt")
conn.sendall(b"one\r\ntwo\r\n")
conn.close()
check(getr(f).startswith("226"), "ASCII upload ends with 226")
check(open(os.path.join(PUB, "ascii_up.txt"), "rb").read() == b"one\ntwo\n", "ASCII upload stores LF")
f.sendcmd("TYPE I")

# ---- RSME: the rest after a matching byte sum ----
big = open(os.path.join(PUB, "big.bin"), "rb").read()
off = 123457
ls = data_port(f)
f.sock.sendall(b"RSME big.bin\r\n")
check(getr(f).startswith("150"), "RSME opens a data connection")
conn, _ = ls.accept()
f.sock.sendall(b"%d %d\r\n" % (off, byte_sum(big[:off])))
rest = read_all(conn)
conn.close()
check(getr(f).startswith("226"), "RSME ends with 226")
check(rest == big[off:], "RSME sends exactly the rest")

ls = data_port(f)
f.sock.sendall(b"RSME big.bin\r\n")
getr(f)
conn, _ = ls.accept()
f.sock.sendall(b"%d %d\r\n" % (off, byte_sum(big[:off]) + 1))
rest = read_all(conn)
conn.close()
check(getr(f) == "425 Bad checksum", "RSME with a wrong sum refused")
check(rest == b"", "nothing sent after a wrong sum")

# ---- RPUT: the server tells its offset and sum, then appends ----
part = bytes(range(256)) * 4 + b"x" * 1000
open(os.path.join(PUB, "rput.bin"), "wb").write(part[:1000])
ls = data_port(f)
f.sock.sendall(b"RPUT rput.bin\r\n")
check(getr(f).startswith("150"), "RPUT opens a data connection")
conn, _ = ls.accept()
buf = b""
while not buf.endswith(b"\n"):
    buf += f.sock.recv(1)
check(buf.strip() == b"1000 %d" % byte_sum(part[:1000]), "RPUT tells offset 1000 and the sum")
conn.sendall(part[1000:])
conn.close()
check(getr(f).startswith("226"), "RPUT ends with 226")
check(open(os.path.join(PUB, "rput.bin"), "rb").read() == part, "RPUT appended the rest")

# ---- files and directories ----
check(resp(f, "MKD newdir").startswith("200"), "MKD")
check(resp(f, "CWD newdir") == '257 "/pub/newdir" is current directory', "CWD")
check(resp(f, "CWD ..").startswith("257"), "CWD ..")
check(resp(f, "CWD /") .startswith("550"), "CWD outside the groups refused")
check(resp(f, "XRMD newdir").startswith("250"), "XRMD")
check(resp(f, "DELE ascii_up.txt").startswith("250"), "DELE")
check(resp(f, "DELE ascii_up.txt").startswith("550 Delete failed"), "DELE of a missing file")
names = f.nlst()
check("big.bin" in names and "text.txt" in names, "NLST names the files")
lines = []
f.retrlines("LIST", lines.append)
check(any("big.bin" in l and "10,485,760" in l for l in lines), "LIST shows sizes with commas")
lines = []
f.retrlines("LIST -la", lines.append)
check(any("big.bin" in l for l in lines), "LIST ignores ls options")
f.quit()

# ---- an add-only account: refusals leave files as they were ----
b = login("bob", "pw2")
old = open(os.path.join(PUB, "drop", "old.txt"), "rb").read()
# Bob's home is his first directory, /pub/drop.
check(resp(b, "PWD") == '257 "/pub/drop" is current directory', "home of an add-only account")
for cmd in ("STOR /pub/readme.txt", "STOR ../new_in_pub.txt", "STOR old.txt", "RETR old.txt",
            "RETR /pub/private/../../private/secret.txt", "RETR ../privlink/secret.txt",
            "RETR ../outlink/secret", "RETR ..\\..\\private\\secret.txt", "DELE ../readme.txt",
            "DELE old.txt", "MKD ../newdir", "CWD /pub/drop", "NLST /pub/drop", "NLST .",
            "RETR c:/private/secret.txt", "RETR ../con", "STOR a;b", "STOR ../up/exist.txt"):
    try:
        if cmd.startswith("STOR"):
            b.storbinary(cmd, io.BytesIO(b"OVERWRITTEN"))
            r = "226"
        elif cmd.startswith(("RETR", "NLST")):
            b.retrbinary(cmd, lambda d: None)
            r = "226"
        else:
            r = b.sendcmd(cmd)
    except ftplib.all_errors as e:
        r = str(e)
    check(r.startswith("550"), "%s refused (%s)" % (cmd, r))
check(open(os.path.join(PUB, "drop", "old.txt"), "rb").read() == old, "add-only file not overwritten")
check(not os.path.exists(os.path.join(PUB, "new_in_pub.txt")), "no file created in a read-only directory")
check(open(os.path.join(PUB, "readme.txt"), "rb").read() == b"readme\n", "read-only file unchanged")
check(open(os.path.join(PUB, "up", "exist.txt"), "rb").read() == b"exist\n", "read-and-create file unchanged")
b.storbinary("STOR ../up/fresh.txt", io.BytesIO(b"fresh"))
check(open(os.path.join(PUB, "up", "fresh.txt"), "rb").read() == b"fresh", "read-and-create directory takes a new file")
b.storbinary("STOR new.txt", io.BytesIO(b"new"))
check(open(os.path.join(PUB, "drop", "new.txt"), "rb").read() == b"new", "add-only directory takes a new file")
b.quit()

# ---- anonymous ----
a = ftplib.FTP()
a.connect(HOST, 21, timeout=30)
a.set_pasv(False)
r = a.sendcmd("USER anonymous")
check("Anonymous login OK" in r or "331" in r, "anonymous USER")
check(a.sendcmd("PASS me@example").endswith("230 Logged in as anonymous, restrictions apply"), "anonymous PASS")
a.quit()

# ---- a client that vanishes in the middle of an upload ----
v = login()
ls = data_port(v)
v.sock.sendall(b"STOR vanished.bin\r\n")
getr(v)
conn, _ = ls.accept()
conn.sendall(big[:200000])
conn.close()
v.file.close()
v.sock.close()
time.sleep(1.5)
check(os.path.getsize(os.path.join(PUB, "vanished.bin")) <= 200000, "partial upload is what arrived")

# ---- 200 control connections at once ----
socks = []
greeted = 0
for i in range(200):
    s = socket.create_connection((HOST, 21), timeout=30)
    socks.append(s)
for s in socks:
    try:
        if s.recv(5).startswith(b"220"):
            greeted += 1
    except OSError:
        pass
check(greeted == 200, "200 control connections greeted (%d)" % greeted)
for s in socks:
    s.close()
time.sleep(1)
f = login()
check(resp(f, "NOOP").startswith("200"), "a new session after 200 connections")
f.quit()

print("probe done, %d failures" % len(failures), flush=True)
sys.exit(1 if failures else 0)
