"""Sends the remote control datagrams of one test row from a fixed port:
remote_send.py HOST PORT SRCPORT HEX-PAYLOAD..."""
import socket
import sys

host, port, sport = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", sport))
for payload in sys.argv[4:]:
    s.sendto(bytes.fromhex(payload), (host, port))
s.close()
